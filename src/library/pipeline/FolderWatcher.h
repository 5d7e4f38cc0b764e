#pragma once
#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class QSocketNotifier;
class QTimer;

namespace vireo {

// Watches a music folder and every folder below it that a scan walks (hidden folders and bundles
// are left out, as the scan leaves them out), folders added later included: entries added,
// removed, renamed, moved or written anywhere in the tree, and the folder itself moved or deleted.
// Emits changed() once for the events read together, with their number, on the thread that owns
// the watcher: a folder rewritten in a loop gives thousands a second.
//
// One watch per folder counts against the system's limit of watches. When that limit is reached
// the watcher says so once in the log, gives the watches below the root back (other programs need
// them too) and walks the tree every walkInterval() instead, emitting changed() when it differs.
class FolderWatcher : public QObject {
    Q_OBJECT
public:
    explicit FolderWatcher(QObject* parent = nullptr);
    ~FolderWatcher() override;

    // Stops any previous watch, then watches path, and the folders below it once ready() is
    // emitted (they are listed on a worker; their changes meanwhile are reported then). False when
    // the folder cannot be watched (missing, not a folder, no permission); nothing is watched then.
    bool start(const QString& path);
    void stop();

    bool isWatching() const { return m_rootWatch >= 0; }
    // True from a start until the folders below the root are watched.
    bool isStarting() const { return m_starting; }
    QString path() const { return m_path; }
    // The root folder's watch; -1 when nothing is watched, negative after a failed start.
    int descriptor() const { return m_rootWatch; }
    // Folders watched, the root included.
    qsizetype watchedFolders() const { return m_folders.size(); }
    // True once the system's limit of watches was reached: the tree is walked instead.
    bool isWalkingInstead() const { return m_walkTimer != nullptr; }

    // How often the tree is walked when it cannot be watched whole (default 30 s).
    int walkInterval() const { return m_walkIntervalMs; }
    void setWalkInterval(int ms);

    // Files written, added, renamed or moved in since the last call (hidden ones left out), for a
    // rescan to read again whatever their sizes and times say. Empty after a walk found a change.
    QSet<QString> takeChangedFiles() { return std::exchange(m_changedFiles, {}); }

    struct AddedWatches;

signals:
    void changed(int events);
    // The folders below the root are watched (or, past the system's limit, walked instead).
    void ready();

private:
    void readEvents();
    // Adds a watch to folder and every folder below it the scan walks; a folder watched already
    // keeps its watch under its new path. False once the system's limit is reached.
    bool watchTree(const QByteArray& folder);
    bool adopt(const AddedWatches& added);
    void forgetTree(const QByteArray& folder);
    void noteChangedFile(const QByteArray& folder, const char* name);
    void walkInstead(std::optional<quint64> treeNow = std::nullopt);
    void startWalk();

    int m_fd = -1;
    std::shared_ptr<int> m_inotify; // owns m_fd
    bool m_starting = false;
    int m_rootWatch = -1;
    QString m_path;
    QSocketNotifier* m_notifier = nullptr;
    QHash<int, QByteArray> m_folders; // watch → folder path, as the file system spells it
    QSet<QString> m_changedFiles;
    QTimer* m_walkTimer = nullptr;
    int m_walkIntervalMs = 30000;
    bool m_limitLogged = false;
    bool m_walking = false;
    quint64 m_generation = 0;     // a walk's answer for an earlier start is dropped
    std::optional<quint64> m_treeSignature;
};

} // namespace vireo
