#pragma once
#include "ui/window/PanelTypes.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QVariantList>
#include <optional>

namespace vireo {

class ContentView;

// Texts of the polish wizard for a summary.
bool polishOffersWork(const LibraryPolishSummary& summary);
QString polishIntroduction(const LibraryPolishSummary& summary);
QString polishDismissTitle(const LibraryPolishSummary& summary);
// The four figures [{title, value, systemImage}], values with the locale's grouping.
QVariantList polishFigures(const LibraryPolishSummary& summary);

// The polish wizard sheet over the window's summary (presented while it is set).
class PolishWizardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window's panels")
    Q_PROPERTY(bool isPresented READ isPresented NOTIFY summaryChanged)
    Q_PROPERTY(QString introduction READ introduction NOTIFY summaryChanged)
    Q_PROPERTY(QVariantList figures READ figures NOTIFY summaryChanged)
    Q_PROPERTY(QString dismissTitle READ dismissTitle NOTIFY summaryChanged)
    Q_PROPERTY(bool offersPolish READ offersPolish NOTIFY summaryChanged)
public:
    explicit PolishWizardModel(ContentView* view, QObject* parent = nullptr);

    bool isPresented() const;
    QString introduction() const;
    QVariantList figures() const;
    QString dismissTitle() const;
    bool offersPolish() const;

    Q_INVOKABLE void polish();
    Q_INVOKABLE void dismiss();

signals:
    void summaryChanged();

private:
    ContentView* m_view;
};

} // namespace vireo
