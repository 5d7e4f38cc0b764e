#include "SlicedIncubation.h"

#include <QTimer>

namespace vireo {

SlicedIncubation::SlicedIncubation(QObject* parent)
    : QObject(parent)
{
}

void SlicedIncubation::incubatingObjectCountChanged(int count)
{
    if (count > 0 && !m_scheduled) {
        m_scheduled = true;
        QTimer::singleShot(0, this, &SlicedIncubation::slice);
    }
}

void SlicedIncubation::slice()
{
    m_scheduled = false;
    incubateFor(kSliceMs);
    // Queued behind what came meanwhile (input, timers, frames), not ahead of it.
    if (incubatingObjectCount() > 0) {
        m_scheduled = true;
        QTimer::singleShot(0, this, &SlicedIncubation::slice);
    }
}

} // namespace vireo
