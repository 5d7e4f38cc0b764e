#pragma once
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace vireo {

class PanelsController;

// QML: PanelsLookup.of(contentView) gives the panels of that window (made by the application
// with the window), or null.
class PanelsLookup : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit PanelsLookup(QObject* parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE static vireo::PanelsController* of(QObject* contentView);
};

} // namespace vireo
