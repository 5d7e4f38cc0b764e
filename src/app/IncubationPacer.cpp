/*
 * Builds pending QML objects in timed slices from a single-shot timer, started again while objects
 * remain, so other events get their turn between slices.
 */
#include "IncubationPacer.h"

namespace vireo {

IncubationPacer::IncubationPacer(QObject* parent, int sliceMs)
    : QObject(parent)
    , m_sliceMs(sliceMs)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(sliceMs);
    connect(&m_timer, &QTimer::timeout, this, &IncubationPacer::runSlice);
}

void IncubationPacer::incubatingObjectCountChanged(int incubatingObjectCount)
{
    // A pending slice keeps its deadline; restarting it here would let frequent count changes
    // postpone it.
    if (incubatingObjectCount > 0 && !m_timer.isActive())
        m_timer.start();
}

void IncubationPacer::runSlice()
{
    if (incubatingObjectCount() == 0)
        return;
    ++m_slices;
    incubateFor(m_sliceMs);
    if (incubatingObjectCount() > 0)
        m_timer.start();
}

} // namespace vireo
