/*
 * Turns the window's library polish summary into the wizard's introduction, figures and button
 * title. The free functions work on a summary alone; the model reads the current one from the
 * content view at each call and keeps no copy, so one change signal covers its state. Without a
 * summary the wizard is not presented and its texts and figures are empty. Polishing and
 * dismissing are passed on to the view.
 */
#include "ui/panels/PolishWizard.h"

#include "ui/window/ContentView.h"
#include "ui/window/WindowText.h"

#include <QVariantMap>

namespace vireo {

bool polishOffersWork(const LibraryPolishSummary& summary)
{
    return summary.missingArtworkAlbumCount > 0 || summary.incompleteMetadataTrackCount > 0;
}

QString polishIntroduction(const LibraryPolishSummary& summary)
{
    // Postponed lookups come first, even when polishOffersWork is true. Both a named service and a
    // postponed song are needed; otherwise one of the two usual texts is given.
    if (!summary.unreachedServices.isEmpty() && summary.lookupsPutOffTrackCount > 0) {
        const QStringList& names = summary.unreachedServices;
        // One name stands alone, two give "A and B", three give "A, B and C".
        const QString joined = names.size() < 2 ? names.value(0)
                                                : names.mid(0, names.size() - 1).join(QStringLiteral(", "))
                + QStringLiteral(" and ") + names.last();
        const qint64 songs = summary.lookupsPutOffTrackCount;
        // Both texts go into one arg call, so a percent sequence inside a service name is not
        // taken for a placeholder.
        return QStringLiteral("Vireo found your music, but could not reach %1. %2 will be looked up later, "
                              "the next time Vireo starts or scans.")
            .arg(joined, songs == 1 ? QStringLiteral("1 song") : QStringLiteral("%1 songs").arg(localeGrouped(songs)));
    }
    return polishOffersWork(summary)
        ? QStringLiteral("Vireo found your music. Want it to clean up missing metadata before you start listening?")
        : QStringLiteral("Vireo found your music, and the library already looks nicely filled in.");
}

QString polishDismissTitle(const LibraryPolishSummary& summary)
{
    return polishOffersWork(summary) ? QStringLiteral("Not Now") : QStringLiteral("Done");
}

QVariantList polishFigures(const LibraryPolishSummary& summary)
{
    auto figure = [](const char* title, qint64 value, const char* symbol) {
        return QVariantMap{{"title", QString::fromLatin1(title)}, {"value", localeGrouped(value)},
                           {"systemImage", QString::fromLatin1(symbol)}};
    };
    // The same four entries come back whatever the counts, zeros included, with the values already
    // formatted as text.
    return {figure("Tracks", summary.trackCount, "music.note"), figure("Albums", summary.albumCount, "square.stack"),
            figure("Missing Artwork", summary.missingArtworkAlbumCount, "photo"),
            figure("Needs Metadata", summary.incompleteMetadataTrackCount, "tag")};
}

PolishWizardModel::PolishWizardModel(ContentView* view, QObject* parent)
    : QObject(parent), m_view(view)
{
    connect(view, &ContentView::libraryPolishSummaryChanged, this, &PolishWizardModel::summaryChanged);
}

bool PolishWizardModel::isPresented() const
{
    return m_view->libraryPolishSummary().has_value();
}

QString PolishWizardModel::introduction() const
{
    const auto& s = m_view->libraryPolishSummary();
    return s ? polishIntroduction(*s) : QString();
}

QVariantList PolishWizardModel::figures() const
{
    const auto& s = m_view->libraryPolishSummary();
    return s ? polishFigures(*s) : QVariantList();
}

QString PolishWizardModel::dismissTitle() const
{
    const auto& s = m_view->libraryPolishSummary();
    return s ? polishDismissTitle(*s) : QString();
}

bool PolishWizardModel::offersPolish() const
{
    const auto& s = m_view->libraryPolishSummary();
    return s && polishOffersWork(*s);
}

void PolishWizardModel::polish()
{
    m_view->polishWizardPolish();
}

void PolishWizardModel::dismiss()
{
    m_view->polishWizardDismiss();
}

} // namespace vireo
