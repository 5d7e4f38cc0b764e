#pragma once
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vireo::bench {

// A benchmark's command line. A bench names what it takes, then calls parse() before it starts
// anything (a fixture, a server, an X server): --help or -h prints the usage, and an option or
// word it does not take is refused, so a mistyped run never starts a long measurement.
//
//   Arguments args("bench_x", "what one run measures");
//   args.number("--runs N", &runs, "runs of every case (default 5)", 1);
//   if (const auto exit = args.parse(argc, argv))
//       return *exit;
//
// An option's name may carry the name of its value after a space ("--runs N"); a value is given
// as the next argument or after '=' ("--runs=3"). An option without help is taken but not listed
// (a mode the bench starts itself in).
class Arguments {
public:
    Arguments(const char* program, const char* about);

    // Sets *target to value when given.
    Arguments& flag(const char* name, bool* target, const char* help, bool value = true);
    // A whole number, at least minimum.
    Arguments& number(const char* name, int* target, const char* help, int minimum = 0);
    Arguments& decimal(const char* name, double* target, const char* help);
    // Any text, or one of choices when there are some.
    Arguments& text(const char* name, QString* target, const char* help, const QStringList& choices = {});
    // One word without dashes, one of choices (say which part to run); the usage shows it as [a|b].
    Arguments& word(QString* target, const QStringList& choices, const char* help);
    // Options starting with prefix are left in argv for another parser (Google Benchmark's own).
    Arguments& passOn(const char* prefix, const char* help);

    // Nothing when the bench should run; else the exit code: 0 once the usage is printed for
    // --help, 2 once a refusal is printed. Options left for passOn() stay in argv (argc shrinks).
    std::optional<int> parse(int& argc, char** argv);

    QString usage() const;

private:
    enum class Kind { Flag, Number, Decimal, Text, PassOn };
    struct Option {
        Kind kind;
        QString name;  // "--runs"
        QString value; // "N", empty for a flag
        QString help;  // empty: not listed
        void* target = nullptr;
        bool flagValue = true;
        int minimum = 0;
        QStringList choices;
    };
    Arguments& add(Option option, const char* nameAndValue);
    int refuse(const QString& why) const;

    QString m_program;
    QString m_about;
    std::vector<Option> m_options;
    QString* m_word = nullptr;
    QStringList m_words;
    QString m_wordHelp;
};

} // namespace vireo::bench
