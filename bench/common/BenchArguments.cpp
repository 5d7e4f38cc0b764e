/*
 * Keeps a benchmark's command line as a list of options and reads argv against it. The calls that
 * declare options go through add(), which stores an untyped pointer to the caller's variable;
 * parse() later finds the matching entry and writes through that pointer. usage() builds the help
 * text from the same list. Declarations must therefore come before parse(), and the target
 * variables must still exist when it runs.
 */
#include "BenchArguments.h"

#include <algorithm>
#include <cstdio>

namespace vireo::bench {

Arguments::Arguments(const char* program, const char* about)
    : m_program(QString::fromUtf8(program)), m_about(QString::fromUtf8(about))
{
}

Arguments& Arguments::add(Option option, const char* nameAndValue)
{
    // Only the first space splits: "--runs N" gives the name "--runs" and the value label "N".
    // Without a space the label stays empty.
    const QString spec = QString::fromUtf8(nameAndValue);
    const qsizetype space = spec.indexOf(QLatin1Char(' '));
    option.name = space < 0 ? spec : spec.left(space);
    option.value = space < 0 ? QString() : spec.mid(space + 1);
    m_options.push_back(std::move(option));
    return *this;
}

Arguments& Arguments::flag(const char* name, bool* target, const char* help, bool value)
{
    // The target is kept as void*, so the Kind beside it tells parse() which type to cast back to;
    // the two must agree. A null help becomes an empty one.
    return add({Kind::Flag, {}, {}, QString::fromUtf8(help ? help : ""), target, value}, name);
}

Arguments& Arguments::number(const char* name, int* target, const char* help, int minimum)
{
    return add({Kind::Number, {}, {}, QString::fromUtf8(help ? help : ""), target, true, minimum}, name);
}

Arguments& Arguments::decimal(const char* name, double* target, const char* help)
{
    return add({Kind::Decimal, {}, {}, QString::fromUtf8(help ? help : ""), target}, name);
}

Arguments& Arguments::text(const char* name, QString* target, const char* help, const QStringList& choices)
{
    return add({Kind::Text, {}, {}, QString::fromUtf8(help ? help : ""), target, true, 0, choices}, name);
}

Arguments& Arguments::word(QString* target, const QStringList& choices, const char* help)
{
    m_word = target;
    m_words = choices;
    m_wordHelp = QString::fromUtf8(help);
    return *this;
}

Arguments& Arguments::passOn(const char* prefix, const char* help)
{
    return add({Kind::PassOn, {}, {}, QString::fromUtf8(help)}, prefix);
}

QString Arguments::usage() const
{
    QString line = QStringLiteral("usage: ") + m_program;
    if (m_word)
        line += QStringLiteral(" [") + m_words.join(QLatin1Char('|')) + QLatin1Char(']');
    const bool listsOptions = std::any_of(m_options.begin(), m_options.end(), [](const Option& o) { return !o.help.isEmpty(); });
    line += listsOptions ? QStringLiteral(" [options]\n") : QStringLiteral("\n");
    QString text = line;
    for (const QString& about : m_about.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        text += QStringLiteral("  ") + about + QLatin1Char('\n');

    QList<QPair<QString, QString>> rows;
    if (m_word)
        rows.append({m_words.join(QLatin1Char('|')), m_wordHelp});
    for (const Option& o : m_options) {
        if (o.help.isEmpty())
            continue;
        QString left = o.kind == Kind::PassOn ? o.name + QLatin1Char('*') : o.name;
        if (!o.value.isEmpty())
            left += QLatin1Char(' ') + o.value;
        rows.append({left, o.help});
    }
    rows.append({QStringLiteral("-h, --help"), QStringLiteral("this text")});
    qsizetype width = 0;
    for (const auto& row : rows)
        width = std::max(width, row.first.size());
    text += QLatin1Char('\n');
    // Further lines of a help text start under its first: two spaces of indent, the widest left
    // column and two of padding. With a widest entry of 10 characters that is 14 spaces.
    const QString hanging(width + 4, QLatin1Char(' '));
    for (const auto& row : rows) {
        QString help = row.second;
        help.replace(QLatin1Char('\n'), QLatin1Char('\n') + hanging);
        text += QStringLiteral("  ") + row.first.leftJustified(width + 2) + help + QLatin1Char('\n');
    }
    return text;
}

int Arguments::refuse(const QString& why) const
{
    std::fprintf(stderr, "%s: %s (--help lists what it takes)\n", qPrintable(m_program), qPrintable(why));
    return 2;
}

std::optional<int> Arguments::parse(int& argc, char** argv)
{
    // Help is looked for over the whole line first, so it wins over an argument that would be
    // refused, and no target is written.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--help") == 0 || qstrcmp(argv[i], "-h") == 0) {
            std::fputs(qPrintable(usage()), stdout);
            return 0;
        }
    }
    // Arguments to pass on move to the front of argv, after the program name. kept never runs
    // ahead of i, so a slot is overwritten only once it has been read.
    int kept = 1;
    bool wordTaken = false;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            if (!m_word || wordTaken || !m_words.contains(arg))
                return refuse(QStringLiteral("unexpected argument \"%1\"").arg(arg));
            *m_word = arg;
            wordTaken = true;
            continue;
        }
        const qsizetype equals = arg.startsWith(QLatin1String("--")) ? arg.indexOf(QLatin1Char('=')) : -1;
        const QString name = equals < 0 ? arg : arg.left(equals);
        const Option* option = nullptr;
        // The first declared match wins, so an option that also starts with a passOn() prefix must
        // be declared before that prefix.
        for (const Option& o : m_options) {
            if (o.kind == Kind::PassOn ? name.startsWith(o.name) : name == o.name) {
                option = &o;
                break;
            }
        }
        if (!option)
            return refuse(QStringLiteral("unknown option %1").arg(name));
        if (option->kind == Kind::PassOn) {
            // Just this one argument is kept, so a value for the other parser has to be joined to
            // it; a separate one would be read here as an argument of its own.
            argv[kept++] = argv[i];
            continue;
        }
        if (option->kind == Kind::Flag) {
            if (equals >= 0)
                return refuse(QStringLiteral("%1 takes no value").arg(name));
            *static_cast<bool*>(option->target) = option->flagValue;
            continue;
        }
        // Without '=' the next argument is consumed whatever it looks like: "--runs -1" takes
        // "-1", which a minimum of 1 then refuses.
        QString value;
        if (equals >= 0)
            value = arg.mid(equals + 1);
        else if (i + 1 < argc)
            value = QString::fromLocal8Bit(argv[++i]);
        else
            return refuse(QStringLiteral("%1 needs a value (%2)").arg(name, option->value));
        bool ok = false;
        switch (option->kind) {
        case Kind::Number: {
            const int n = value.toInt(&ok);
            if (!ok || n < option->minimum)
                return refuse(QStringLiteral("%1 takes a whole number from %2, not \"%3\"").arg(name).arg(option->minimum).arg(value));
            *static_cast<int*>(option->target) = n;
            break;
        }
        case Kind::Decimal: {
            const double d = value.toDouble(&ok);
            if (!ok)
                return refuse(QStringLiteral("%1 takes a number, not \"%2\"").arg(name, value));
            *static_cast<double*>(option->target) = d;
            break;
        }
        default:
            if (!option->choices.isEmpty() && !option->choices.contains(value))
                return refuse(QStringLiteral("%1 takes one of %2, not \"%3\"").arg(name, option->choices.join(QLatin1Char('|')), value));
            *static_cast<QString*>(option->target) = value;
            break;
        }
    }
    // kept is at most the old argc, so the terminating null has a slot in argv.
    argc = kept;
    argv[argc] = nullptr;
    return std::nullopt;
}

} // namespace vireo::bench
