#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace vireo {

// Streams a JSON document in the same pretty-printed layout as QJsonDocument::Indented, for
// payloads too large to build as QJsonObject trees first. Callers write each object's keys
// in sorted order themselves.
class JsonWriter {
public:
    explicit JsonWriter(qsizetype reserve = 0) { m_out.reserve(reserve); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    void key(const char* name);
    void value(const QString& text);
    void value(qint64 number);

    void field(const char* name, const QString& text) { key(name); value(text); }
    void field(const char* name, qint64 number) { key(name); value(number); }
    void field(const char* name, const std::optional<QString>& text)
    {
        if (text)
            field(name, *text);
    }
    void field(const char* name, const std::optional<qint64>& number)
    {
        if (number)
            field(name, *number);
    }
    void field(const char* name, const QStringList& texts);

    QByteArray take();

private:
    void open(char bracket);
    void close(char bracket);
    void beforeValue();
    void indent();

    QByteArray m_out;
    int m_depth = 0;
    bool m_first = true;     // nothing written yet at the current level
    bool m_afterKey = false; // a key was just written
};

} // namespace vireo
