#pragma once
#include <QString>
#include <stdexcept>

namespace vireo {

// Every failure that reaches a caller carries a human-readable description.
class VireoError : public std::runtime_error {
public:
    explicit VireoError(const QString& description)
        : std::runtime_error(description.toStdString()), m_description(description) {}
    const QString& description() const noexcept { return m_description; }

private:
    QString m_description;
};

// Description of any exception in flight, for errorMessage-style surfaces.
QString describeException(const std::exception_ptr& ex);

} // namespace vireo
