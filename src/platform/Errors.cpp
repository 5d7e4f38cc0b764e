/*
 * Turns a stored exception into text by rethrowing it; VireoError is caught first because
 * std::exception would match it too.
 */
#include "Errors.h"

namespace vireo {

QString describeException(const std::exception_ptr& ex)
{
    if (!ex)
        return {};
    try {
        std::rethrow_exception(ex);
    } catch (const VireoError& e) {
        return e.description();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace vireo
