/*
 * Keeps the rows of the sidebar and the album cards of the artist page, and tells the views about
 * changes in the smallest step that fits. Both setters first compare the new data with what is
 * held: unchanged rows stay untouched, changed ones are announced singly, and a different set or
 * order resets the model. The sidebar copies its input into flat rows, while the artist page keeps
 * the whole group and works out texts and disc sections when asked.
 */
#include "WindowModels.h"

#include "ui/window/WindowText.h"

#include <QTimer>
#include <algorithm>
#include <utility>

namespace vireo {

// ---- sidebar -----------------------------------------------------------------------------

SidebarModel::SidebarModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

// Takes one of three paths: in-place updates when the rows match, a split fill when the model was
// empty, a reset otherwise. Artwork is resolved here and stored in the row, so a resolver set
// later shows only after the next call.
void SidebarModel::setSections(const QList<ArtistSidebarSection>& sections)
{
    // What a first fill still had to come is part of the rows compared below.
    appendRest();
    QList<Row> rows;
    for (const ArtistSidebarSection& section : sections) {
        // Headers have an empty key and use the letter as their title, so two headers match when
        // their letters do.
        rows.append(Row{true, QString(), section.letter, section.letter, QString()});
        for (const ArtistGroup& group : section.artists)
            rows.append(Row{false, group.key, group.artist, section.letter, m_artwork ? m_artwork(group) : QString()});
    }
    // The same rows in the same order (an edit changed a name's spelling or an artwork):
    // update them in place, so the list keeps its position and its delegates.
    const auto sameRow = [](const Row& a, const Row& b) { return a.header == b.header && a.key == b.key && a.letter == b.letter; };
    if (rows.size() == m_rows.size() && std::equal(rows.cbegin(), rows.cend(), m_rows.cbegin(), sameRow)) {
        for (qsizetype i = 0; i < rows.size(); ++i) {
            Row& old = m_rows[i];
            if (old.title == rows.at(i).title && old.artwork == rows.at(i).artwork)
                continue;
            // The title and artwork are the only fields that can differ here, since sameRow has
            // matched the others; hence the two roles announced.
            old = rows.at(i);
            const QModelIndex changed = index(int(i));
            emit dataChanged(changed, changed, {TitleRole, ArtworkRole});
        }
        return;
    }
    // With 40 rows, 12 go in now and 28 wait in m_rest; 12 or fewer take the reset below. Until
    // the rest arrives, count and the lookups know only the first 12.
    if (m_rows.isEmpty() && rows.size() > kFirstRows) {
        m_rest = rows.mid(kFirstRows);
        rows.resize(kFirstRows);
        beginInsertRows({}, 0, kFirstRows - 1);
        m_rows = std::move(rows);
        endInsertRows();
        emit countChanged();
        // The zero timer lets the event loop run before the rest is added. If setSections() comes
        // first, it adds the rest itself and this call finds nothing to do. With the model as
        // context, the call is dropped if the model is destroyed.
        QTimer::singleShot(0, this, &SidebarModel::appendRest);
        return;
    }
    // Compared before the move below, which replaces the old rows.
    const bool countChange = rows.size() != m_rows.size();
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (countChange)
        emit countChanged();
}

void SidebarModel::appendRest()
{
    if (m_rest.isEmpty())
        return;
    // The range is inclusive: 12 rows held and 28 waiting give 12 to 39. It must be worked out
    // before the exchange empties m_rest.
    beginInsertRows({}, int(m_rows.size()), int(m_rows.size() + m_rest.size()) - 1);
    m_rows.append(std::exchange(m_rest, {}));
    endInsertRows();
    emit countChanged();
}

int SidebarModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case KindRole: return row.header ? QStringLiteral("header") : QStringLiteral("artist");
    case KeyRole: return row.key;
    case TitleRole: return row.title;
    case LetterRole: return row.letter;
    case ArtworkRole: return row.artwork;
    }
    return {};
}

QHash<int, QByteArray> SidebarModel::roleNames() const
{
    return {{KindRole, "kind"}, {KeyRole, "key"}, {TitleRole, "title"}, {LetterRole, "letter"}, {ArtworkRole, "artwork"}};
}

// Headers are skipped explicitly because their empty key would otherwise match an empty search
// key.
int SidebarModel::rowOfKey(const QString& key) const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (!m_rows.at(i).header && m_rows.at(i).key == key)
            return int(i);
    }
    return -1;
}

// With header, artist, header, artist in rows 0 to 3, starting at row 2 gives row 3 going down and
// row 1 going up. A direction of 0 counts as down, and a start outside the list gives an empty
// key.
QString SidebarModel::artistKeyFrom(int row, int direction) const
{
    const int step = direction < 0 ? -1 : 1;
    for (qsizetype i = row; i >= 0 && i < m_rows.size(); i += step) {
        if (!m_rows.at(i).header)
            return m_rows.at(i).key;
    }
    return {};
}

// ---- artist page -------------------------------------------------------------------------

ArtistPageModel::ArtistPageModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

namespace {
// Whether a card shows the same album: shared track storage is checked before the records.
bool sameAlbumCard(const AlbumGroup& a, const AlbumGroup& b)
{
    // The cheap fields go first. The equal track count is also what lets the shared storage test
    // below prove equality, as a pointer alone says nothing about length.
    if (a.key != b.key || a.album != b.album || a.albumYear != b.albumYear || a.totalDurationSeconds != b.totalDurationSeconds
        || a.tracks.size() != b.tracks.size())
        return false;
    return a.tracks.constData() == b.tracks.constData() || a.tracks == b.tracks;
}

// Beyond this many changed cards the page is simply rebuilt.
constexpr qsizetype kMaxReplacedCards = 32;
} // namespace

// Equal album counts are required for the card by card comparison, which uses one index for both
// lists. A moved card, or more than kMaxReplacedCards changed ones, falls through to the reset.
void ArtistPageModel::setGroup(const ArtistGroup& group)
{
    if (group.key == m_group.key && group.artist == m_group.artist && group.albums.size() == m_group.albums.size()) {
        // The same cards in the same order (a regroup of the shown page): only the cards whose
        // album changed are replaced, so the page keeps every other card and its position.
        QList<qsizetype> changed;
        bool sameOrder = true;
        // Lists sharing their storage hold the same albums, so the loop is skipped.
        if (group.albums.constData() != m_group.albums.constData()) {
            for (qsizetype i = 0; i < group.albums.size() && sameOrder; ++i) {
                if (group.albums.at(i).key != m_group.albums.at(i).key)
                    sameOrder = false;
                else if (!sameAlbumCard(group.albums.at(i), m_group.albums.at(i)))
                    changed.append(i);
            }
        }
        if (sameOrder && changed.isEmpty()) {
            // Nothing shown has changed, but taking the new group shares its storage, which keeps
            // the pointer tests quick next time.
            m_group = group;
            return;
        }
        if (sameOrder && changed.size() <= kMaxReplacedCards) {
            for (qsizetype row : std::as_const(changed)) {
                // Removing and inserting gives the card a new delegate. The disc sections come
                // from a plain call and not from a role, so dataChanged would not make an existing
                // card fetch them again. Each pair restores the row count, so the later indices in
                // changed stay valid and countChanged is not needed.
                beginRemoveRows({}, int(row), int(row));
                m_group.albums.removeAt(row);
                endRemoveRows();
                beginInsertRows({}, int(row), int(row));
                m_group.albums.insert(row, group.albums.at(row));
                endInsertRows();
            }
            m_group = group;
            emit groupChanged();
            return;
        }
    }
    if (group == m_group)
        return;
    const bool countChange = group.albums.size() != m_group.albums.size();
    beginResetModel();
    m_group = group;
    endResetModel();
    emit groupChanged();
    if (countChange)
        emit countChanged();
}

// Sums the tracks over the albums: two albums of 10 and 12 tracks are passed on as 2 and 22.
QString ArtistPageModel::countsLine() const
{
    qint64 songs = 0;
    for (const AlbumGroup& album : m_group.albums)
        songs += album.tracks.size();
    return artistCountsLine(m_group.albums.size(), songs);
}

int ArtistPageModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_group.albums.size());
}

QVariant ArtistPageModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_group.albums.size())
        return {};
    const AlbumGroup& album = m_group.albums.at(index.row());
    switch (role) {
    case KeyRole: return album.key;
    case AlbumRole: return album.album;
    case DetailRole: return albumDetailLine(album);
    // Resolved at each read, unlike the sidebar's stored artwork; empty without a resolver.
    case ArtworkRole: return m_artwork ? m_artwork(album) : QString();
    // Built from both the group's and the album's key, so it depends on the page the card is on.
    case AlbumIDRole: return artistPageAlbumID(m_group.key, album.key);
    case TrackCountRole: return int(album.tracks.size());
    }
    return {};
}

QHash<int, QByteArray> ArtistPageModel::roleNames() const
{
    return {{KeyRole, "albumKey"}, {AlbumRole, "album"}, {DetailRole, "detailLine"}, {ArtworkRole, "artwork"},
            {AlbumIDRole, "albumID"}, {TrackCountRole, "trackCount"}};
}

// A row outside the list gives an empty list. The result is a copy, so a view has to call again
// after the album changes.
QVariantList ArtistPageModel::discSections(int row) const
{
    QVariantList out;
    if (row < 0 || row >= m_group.albums.size())
        return out;
    for (const TrackDiscSection& section : makeDiscSections(m_group.albums.at(row).tracks)) {
        QVariantList tracks;
        // Restarts in each section and counts numbered tracks too: a third track without a number
        // is labelled "3".
        qsizetype position = 0;
        for (const LocalTrack& track : section.tracks) {
            tracks.append(QVariantMap{
                {QStringLiteral("path"), track.path()},
                {QStringLiteral("title"), track.title},
                {QStringLiteral("numberLabel"),
                 track.trackNumber ? QString::number(*track.trackNumber) : QString::number(position + 1)},
                {QStringLiteral("duration"), trackDurationText(track.durationSeconds)},
            });
            ++position;
        }
        out.append(QVariantMap{{QStringLiteral("id"), section.id},
                               {QStringLiteral("title"), section.title},
                               {QStringLiteral("showHeader"), section.shouldShowHeader},
                               {QStringLiteral("tracks"), tracks}});
    }
    return out;
}

// Gives the first match, or -1 when the page has no such album.
int ArtistPageModel::rowOfAlbumKey(const QString& key) const
{
    for (qsizetype i = 0; i < m_group.albums.size(); ++i) {
        if (m_group.albums.at(i).key == key)
            return int(i);
    }
    return -1;
}

} // namespace vireo
