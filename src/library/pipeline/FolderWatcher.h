#pragma once
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace vireo {

// Watches one folder's own directory entry: entries added to, removed from or renamed
// directly inside it, and the folder itself moved or deleted. Sub-folders are not watched.
// Emits changed() once for the events read together, with their number, on the thread that owns
// the watcher: a folder rewritten in a loop gives thousands a second.
class FolderWatcher : public QObject {
    Q_OBJECT
public:
    explicit FolderWatcher(QObject* parent = nullptr);
    ~FolderWatcher() override;

    // Stops any previous watch, then watches path. False when the folder cannot be watched
    // (missing, not a folder, no permission); nothing is watched then.
    bool start(const QString& path);
    void stop();

    bool isWatching() const { return m_watch >= 0; }
    QString path() const { return m_path; }
    // The watch's descriptor; -1 when nothing is watched, negative after a failed start.
    int descriptor() const { return m_watch; }

signals:
    void changed(int events);

private:
    void readEvents();

    int m_fd = -1;
    int m_watch = -1;
    QString m_path;
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace vireo
