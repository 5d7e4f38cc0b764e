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
    // A request of the lookup failed (the service was busy, failing, too slow or out of reach),
    // or the lookup ran out of time: what it found is not all the services know.
    void noteIncomplete() { m_incomplete = true; }
    bool isIncomplete() const { return m_incomplete; }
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
    bool m_incomplete = false;
};

using CancelTokenPtr = std::shared_ptr<CancelToken>;

inline bool isCancelled(const CancelTokenPtr& token) { return token && token->isCancelled(); }

inline void noteIncomplete(const CancelTokenPtr& token)
{
    if (token)
        token->noteIncomplete();
}

} // namespace vireo
