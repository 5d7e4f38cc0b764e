/*
 * Appends an indented JSON document to one byte buffer as the calls arrive, with no tree behind
 * it. Two flags steer the punctuation: one tells whether a comma is due, the other that a key has
 * just been written and its value belongs on the same line. Callers must balance begin and end
 * calls and write a key before each value inside an object.
 */
#include "JsonWriter.h"

namespace vireo {

void JsonWriter::indent()
{
    m_out.append(m_depth * 4, ' ');
}

void JsonWriter::beforeValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_depth > 0) {
        if (!m_first)
            m_out += ',';
        m_out += '\n';
        indent();
    }
    m_first = false;
}

void JsonWriter::open(char bracket)
{
    beforeValue();
    m_out += bracket;
    ++m_depth;
    m_first = true;
}

void JsonWriter::close(char bracket)
{
    // Lowered before indenting, so the bracket lines up with the line that opened it: an array
    // closing from depth 2 gets four spaces.
    --m_depth;
    m_out += '\n';
    indent();
    m_out += bracket;
    // The closed container now counts as an element of its parent, so the next sibling gets a
    // comma.
    m_first = false;
    if (m_depth == 0)
        m_out += '\n';
}

void JsonWriter::key(const char* name)
{
    if (!m_first)
        m_out += ',';
    m_out += '\n';
    indent();
    m_out += '"';
    // Written without escaping, so names must hold no quotes, backslashes or control characters.
    m_out += name;
    m_out += "\": ";
    m_first = false;
    m_afterKey = true;
}

void JsonWriter::value(const QString& text)
{
    beforeValue();
    static const char hex[] = "0123456789abcdef";
    m_out += '"';
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = p + text.size();
    while (p < end) {
        // Runs of plain ASCII go in one append.
        const char16_t* run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != u'"' && *p != u'\\')
            ++p;
        if (p > run) {
            const qsizetype n = p - run;
            const qsizetype at = m_out.size();
            m_out.resize(at + n);
            // Fetched after the resize, which may move the buffer.
            char* dst = m_out.data() + at;
            for (qsizetype i = 0; i < n; ++i)
                dst[i] = static_cast<char>(run[i]);
        }
        if (p >= end)
            break;
        const char16_t c = *p;
        if (c < 0x80) {
            switch (c) {
            case u'"': m_out += "\\\""; break;
            case u'\\': m_out += "\\\\"; break;
            case u'\b': m_out += "\\b"; break;
            case u'\f': m_out += "\\f"; break;
            case u'\n': m_out += "\\n"; break;
            case u'\r': m_out += "\\r"; break;
            case u'\t': m_out += "\\t"; break;
            default:
                m_out += "\\u00";
                m_out += hex[c >> 4];
                m_out += hex[c & 0xF];
            }
            ++p;
            continue;
        }
        // Non-ASCII: this character (a surrogate pair counts as one) as UTF-8.
        const qsizetype len = (QChar::isHighSurrogate(c) && p + 1 < end && QChar::isLowSurrogate(p[1])) ? 2 : 1;
        m_out += QStringView(p, len).toUtf8();
        p += len;
    }
    m_out += '"';
}

void JsonWriter::value(qint64 number)
{
    beforeValue();
    m_out += QByteArray::number(number);
}

void JsonWriter::field(const char* name, const QStringList& texts)
{
    key(name);
    // An empty list still writes its key and an empty array, unlike an absent optional.
    beginArray();
    for (const QString& t : texts)
        value(t);
    endArray();
}

QByteArray JsonWriter::take()
{
    // Moves the buffer out, so call it last, after the outermost container is closed.
    return std::move(m_out);
}

} // namespace vireo
