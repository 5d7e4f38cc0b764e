#pragma once
#include <QObject>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace vireo {

// The names-in-text helper for QML (`NameText.isolated(name)`, `NameText.line([a, b])`): the
// same one the C++ side uses, so a name joined into a sentence in QML keeps its direction too.
class NameTextForQml : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(NameText)
    QML_SINGLETON
public:
    explicit NameTextForQml(QObject* parent = nullptr);
    Q_INVOKABLE QString isolated(const QString& name) const;
    Q_INVOKABLE QString line(const QStringList& names) const;
};

} // namespace vireo
