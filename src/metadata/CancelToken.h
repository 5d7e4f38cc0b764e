#pragma once
#include <QObject>
#include <memory>

namespace vireo {

// Tells a running lookup that nobody waits for it any more: requests in flight are aborted,
// a running fingerprinter is killed and no further request is sent. Lives on the thread of
// the lookup it is handed to.
class CancelToken : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isCancelled() const { return m_cancelled; }
    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        emit cancelled();
    }

signals:
    void cancelled();

private:
    bool m_cancelled = false;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

inline bool isCancelled(const CancelTokenPtr& token) { return token && token->isCancelled(); }

} // namespace vireo
