#pragma once
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <optional>

class QWindow;

namespace vireo {

class UserDefaults;

// The main window's frame rules: minimum 740 x 560, geometry saved under "VireoMainWindowFrame"
// in the user defaults and restored at start, and closing only hides the window (its content,
// the library model and the player live for the whole run).
class MainWindowFrame : public QObject {
    Q_OBJECT
public:
    static constexpr int kMinimumWidth = 740;
    static constexpr int kMinimumHeight = 560;

    MainWindowFrame(QWindow* window, UserDefaults* defaults = nullptr, QObject* parent = nullptr);

    // Applies the minimum size and the saved frame (or 740 x 560 when none was saved).
    void configure();
    // The saved frame, when one was saved and it is at least the minimum size.
    std::optional<QRect> savedFrame() const;
    void saveFrame();

    static QString encodeFrame(const QRect& frame);
    static std::optional<QRect> decodeFrame(const QString& text);

    int hideCount() const { return m_hideCount; }

signals:
    // The user closed the window; it was hidden instead.
    void closeTurnedIntoHide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    UserDefaults& defaults() const;
    QPointer<QWindow> m_window;
    UserDefaults* m_defaults = nullptr;
    QTimer m_saveTimer;
    int m_hideCount = 0;
};

} // namespace vireo
