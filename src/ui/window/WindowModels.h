#pragma once
#include "browse/BrowseTypes.h"

#include <QAbstractListModel>
#include <QVariant>
#include <functional>

namespace vireo {

// The sidebar's artist list flattened for a ListView: a "header" row per letter section, then
// an "artist" row per artist of that section. The navigation rows are the view's own.
class SidebarModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
public:
    enum Role { KindRole = Qt::UserRole + 1, KeyRole, TitleRole, LetterRole, ArtworkRole };
    using ArtworkResolver = std::function<QString(const ArtistGroup&)>;

    explicit SidebarModel(QObject* parent = nullptr);
    void setArtworkResolver(ArtworkResolver resolver) { m_artwork = std::move(resolver); }
    // An empty list is filled in two turns of the event loop: the first screen's rows, then the
    // rest. The list makes a row for each one it shows at once, and a first library's sidebar
    // made in one piece held the window 13 ms on an idle machine, 60 ms on a busy one.
    void setSections(const QList<ArtistSidebarSection>& sections);
    static constexpr int kFirstRows = 12;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Row of the artist with that key; -1 when it is not listed.
    Q_INVOKABLE int rowOfKey(const QString& key) const;
    // Key of the artist row nearest to row in that direction (+1 down, -1 up), row itself when
    // it is an artist; empty past either end.
    Q_INVOKABLE QString artistKeyFrom(int row, int direction) const;

signals:
    void countChanged();

private:
    struct Row {
        bool header = false;
        QString key;
        QString title;
        QString letter;
        QString artwork;
    };
    void appendRest();

    QList<Row> m_rows;
    QList<Row> m_rest; // rows still to come after the first screen's
    ArtworkResolver m_artwork;
};

// The album cards of the artist page shown (one artist, or the "All" group). Each card's disc
// sections and song rows come from discSections(row), built when the card is drawn.
class ArtistPageModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    Q_PROPERTY(QString groupKey READ groupKey NOTIFY groupChanged)
    Q_PROPERTY(QString artist READ artist NOTIFY groupChanged)
    Q_PROPERTY(QString countsLine READ countsLine NOTIFY groupChanged)
public:
    enum Role { KeyRole = Qt::UserRole + 1, AlbumRole, DetailRole, ArtworkRole, AlbumIDRole, TrackCountRole };
    using ArtworkResolver = std::function<QString(const AlbumGroup&)>;

    explicit ArtistPageModel(QObject* parent = nullptr);
    void setArtworkResolver(ArtworkResolver resolver) { m_artwork = std::move(resolver); }
    // Replaces the group; an equal group changes nothing.
    void setGroup(const ArtistGroup& group);
    const ArtistGroup& group() const { return m_group; }
    QString groupKey() const { return m_group.key; }
    QString artist() const { return m_group.artist; }
    QString countsLine() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // [{id, title, showHeader, tracks: [{path, title, numberLabel, duration}]}]
    Q_INVOKABLE QVariantList discSections(int row) const;
    Q_INVOKABLE int rowOfAlbumKey(const QString& key) const;

signals:
    void countChanged();
    void groupChanged();

private:
    ArtistGroup m_group;
    ArtworkResolver m_artwork;
};

} // namespace vireo
