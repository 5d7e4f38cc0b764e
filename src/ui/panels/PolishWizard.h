#pragma once
#include "library/store/LocalTrack.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QVariantList>
#include <optional>

namespace vireo {

class LibraryScannerViewModel;
class UserDefaults;

inline constexpr const char* kPolishWizardShownFolderKey = "mac.libraryPolishWizardShownFolderPath";

struct LibraryPolishSummary {
    QUuid id;
    QString folderPath;
    qint64 trackCount = 0;
    qint64 albumCount = 0;
    qint64 missingArtworkAlbumCount = 0;
    qint64 incompleteMetadataTrackCount = 0;
};

// Artist key, "|", album key (the browser's keys).
QString libraryAlbumKey(const LocalTrack& track);

// The figures by the same album key, artwork rule and metadata rule as the home dashboard.
LibraryPolishSummary makeLibraryPolishSummary(const QString& folderPath, const QList<LocalTrack>& tracks);

// The polish wizard sheet. Offered once per folder: after a completed scan of a folder other
// than the last answered one, with tracks in the library. Both answers remember the folder.
class PolishWizardModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPresented READ isPresented NOTIFY summaryChanged)
    Q_PROPERTY(QString introduction READ introduction NOTIFY summaryChanged)
    Q_PROPERTY(QVariantList figures READ figures NOTIFY summaryChanged)
    Q_PROPERTY(QString dismissTitle READ dismissTitle NOTIFY summaryChanged)
    Q_PROPERTY(bool offersPolish READ offersPolish NOTIFY summaryChanged)
public:
    PolishWizardModel(LibraryScannerViewModel* library, UserDefaults* defaults = nullptr, QObject* parent = nullptr);

    const std::optional<LibraryPolishSummary>& summary() const { return m_summary; }
    bool isPresented() const { return m_summary.has_value(); }
    QString introduction() const;
    QVariantList figures() const;
    QString dismissTitle() const { return offersPolish() ? QStringLiteral("Not Now") : QStringLiteral("Done"); }
    bool offersPolish() const;

    // The gate run when the completed-scan counter changes.
    void presentIfNeeded();
    void present(const LibraryPolishSummary& summary);
    Q_INVOKABLE void polish();
    Q_INVOKABLE void dismiss();

signals:
    void summaryChanged();

private:
    void answer();
    UserDefaults& defaults() const;

    QPointer<LibraryScannerViewModel> m_library;
    UserDefaults* m_defaults;
    std::optional<LibraryPolishSummary> m_summary;
};

} // namespace vireo
