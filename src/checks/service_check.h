#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <vector>

// What a service check of a node looks at, and the state it arrives at.

enum class CheckKind { Tcp, Http, Tls, Dns };

// Pending: not checked yet (or not yet often enough to say). Unknown: the
// check cannot run as written (no address, a malformed URL).
enum class CheckState { Pending, Ok, Warning, Down, Unknown };

// The node's address stands for this in a URL, so one HTTP check can be
// given to many nodes.
inline constexpr char16_t kHostToken[] = u"{адрес}";

// One check as the user set it. Fields a kind does not use are ignored.
struct ServiceCheck {
    static constexpr int kDefaultTimeout = 3;     // seconds
    static constexpr int kDefaultFailures = 2;    // in a row, to "down"
    static constexpr int kDefaultWarnDays = 14;

    CheckKind kind = CheckKind::Tcp;
    QString label;             // the user's own name for it; may be empty

    int port = 0;              // Tcp, Tls

    QString url;               // Http; may hold kHostToken
    QString expected_status;   // Http: "" for any 2xx or 3xx, else e.g. "200, 301-302"
    QString body_text;         // Http: must appear in the first 64 KiB of the body

    int warn_days = kDefaultWarnDays;  // Tls
    bool verify_chain = true;  // Tls, and Http over TLS
    QString server_name;       // Tls: the name asked for and checked; "" for the address

    QString dns_name;          // Dns: "" for the node's address
    QString expected_address;  // Dns: "" for any

    int interval = 0;          // seconds; 0 for the node's own
    int timeout = kDefaultTimeout;
    int failures = kDefaultFailures;

    bool operator==(const ServiceCheck&) const = default;
};

// The body is read this far for the text of an HTTP check.
inline constexpr qsizetype kBodyLimit = 64 * 1024;

// "TCP-порт", "HTTP(S)", "Сертификат TLS", "DNS".
QString check_kind_name(CheckKind kind);

// A short name of the check on the node at `host`: its label, else
// "TCP 22", "HTTP http://10.0.0.5/", "Сертификат :443", "DNS files.lan".
QString check_title(const ServiceCheck& check, const QString& host);

// "в норме", "предупреждение", "не отвечает", "неизвестно", "ожидает проверки".
QString check_state_words(CheckState state);

// What stands in the way of running the check on a node at `host`, in the
// user's words; "" when it can run.
QString check_config_error(const ServiceCheck& check, const QString& host);

// The URL of an HTTP check for the node at `host`.
QString expand_url(const QString& url, const QString& host);

// The statuses an HTTP check accepts: "" is 200-399, otherwise codes and
// ranges separated by commas or spaces ("200", "200, 301-308").
class StatusSet {
public:
    static std::optional<StatusSet> parse(const QString& text);
    bool contains(int status) const;

private:
    std::vector<std::pair<int, int>> ranges_;
};

// How one run of a check ended.
struct CheckOutcome {
    enum class Kind { Ok, Warning, Failure, Unknown };
    Kind kind = Kind::Failure;
    QString detail;
    std::optional<double> response_ms;
    std::optional<int> days_left;  // certificate checks that saw one
};

// One result of a check, delivered to the GUI thread. `state` is after this
// run, `previous` before it.
struct CheckResult {
    quint64 check_id = 0;
    quint64 node_id = 0;
    CheckState state = CheckState::Pending;
    CheckState previous = CheckState::Pending;
    CheckOutcome::Kind outcome = CheckOutcome::Kind::Failure;
    QString detail;
    std::optional<double> response_ms;
    std::optional<int> days_left;
    int failures_in_row = 0;
    qint64 at_ms = 0;  // wall clock, ms since the epoch
    bool changed() const { return state != previous; }
};
Q_DECLARE_METATYPE(CheckResult)

// The state of a check over its runs: failures count only in a row, and
// only `failures_to_down` of them make it down; until then it keeps the
// state it had. Any answer ends the row.
struct CheckTracker {
    CheckState state = CheckState::Pending;
    int failures_in_row = 0;
    void take(CheckOutcome::Kind outcome, int failures_to_down);
};

// Texts of the results, shared by the checker and its tests.
QString no_answer_text(int timeout_s);  // "нет ответа за 3 с"

// The outcome of a certificate valid from `not_before` to `not_after` seen
// at `now_ms` (all ms since the epoch), with `problems` the verification
// found besides the dates.
CheckOutcome certificate_outcome(qint64 not_before_ms, qint64 not_after_ms, qint64 now_ms, int warn_days,
                                 const QStringList& problems);
