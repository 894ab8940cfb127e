#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class SecretBytes;

// A numeric object identifier. No MIB files are read anywhere: every OID the
// program uses is written out as numbers.
class SnmpOid {
public:
    SnmpOid() = default;
    SnmpOid(std::initializer_list<std::uint32_t> arcs) : arcs_(arcs) {}
    explicit SnmpOid(std::vector<std::uint32_t> arcs) : arcs_(std::move(arcs)) {}

    // "1.3.6.1.2.1.1.5.0" (a leading dot is allowed); nothing when malformed.
    static std::optional<SnmpOid> parse(QStringView text);
    // For OIDs written in the code: malformed text is a programming error.
    static SnmpOid of(const char* text);

    QString toString() const;
    bool isEmpty() const { return arcs_.empty(); }
    std::size_t size() const { return arcs_.size(); }
    std::uint32_t operator[](std::size_t i) const { return arcs_[i]; }
    const std::vector<std::uint32_t>& arcs() const { return arcs_; }

    // True when this OID lies strictly below `root` (root itself is not inside).
    bool isBelow(const SnmpOid& root) const;
    // The arcs after `root` (the table index of a column's row).
    SnmpOid suffix(std::size_t root_size) const;
    SnmpOid child(std::uint32_t arc) const;
    SnmpOid operator+(const SnmpOid& more) const;

    friend auto operator<=>(const SnmpOid&, const SnmpOid&) = default;
    friend bool operator==(const SnmpOid&, const SnmpOid&) = default;

private:
    std::vector<std::uint32_t> arcs_;
};

// The value types of SMIv2 as they appear on the wire (their BER tags), and
// the three exceptions a v2c/v3 agent answers in place of a value.
enum class SnmpType : std::uint8_t {
    Integer = 0x02,
    OctetString = 0x04,
    Null = 0x05,
    ObjectId = 0x06,
    IpAddress = 0x40,
    Counter32 = 0x41,
    Gauge32 = 0x42,
    TimeTicks = 0x43,
    Opaque = 0x44,
    Counter64 = 0x46,
    NoSuchObject = 0x80,
    NoSuchInstance = 0x81,
    EndOfMibView = 0x82,
    Any = 0xff,  // in expectations only: every type is accepted
};

QString snmp_type_name(SnmpType type);

// One variable binding as received.
struct SnmpVarbind {
    SnmpOid oid;
    SnmpType type = SnmpType::Null;
    // Integer, Counter32, Gauge32, TimeTicks (as unsigned where the type is).
    std::int64_t integer = 0;
    std::uint64_t counter64 = 0;
    QByteArray bytes;    // OctetString, Opaque, IpAddress (4 bytes)
    SnmpOid oid_value;   // ObjectId
    // The agent's sysUpTime (TimeTicks) from the same answer, when the walk
    // asked for it; -1 otherwise.
    std::int64_t stamp = -1;

    bool isException() const
    {
        return type == SnmpType::NoSuchObject || type == SnmpType::NoSuchInstance ||
               type == SnmpType::EndOfMibView;
    }
    // Unsigned value of any numeric type (Counter64 included).
    std::optional<std::uint64_t> unsignedValue() const;
    // Octet strings as text (UTF-8, as agents send DisplayString); other types
    // as their number or dotted form.
    QString text() const;
};

enum class SnmpVersion : std::uint8_t { V2c, V3 };
enum class SnmpAuthProtocol : std::uint8_t { Sha1, Sha256 };
enum class SnmpPrivProtocol : std::uint8_t { Aes128 };

// What is needed to talk to an agent. The secret (the community for v2c, the
// passphrase for v3, used for both authentication and privacy) is shared
// read-only and wiped when the last copy goes.
struct SnmpCredential {
    SnmpVersion version = SnmpVersion::V2c;
    QByteArray user;  // v3: the USM user; v2c: unused
    std::shared_ptr<const SecretBytes> secret;
    SnmpAuthProtocol auth = SnmpAuthProtocol::Sha1;
    SnmpPrivProtocol priv = SnmpPrivProtocol::Aes128;

    static SnmpCredential v2c(const QByteArray& community);
    static SnmpCredential v3(const QByteArray& user, const QByteArray& passphrase,
                             SnmpAuthProtocol auth = SnmpAuthProtocol::Sha1,
                             SnmpPrivProtocol priv = SnmpPrivProtocol::Aes128);
};

// One agent: an IPv4 address (never a name: names are resolved where the
// credential is chosen, not on the poller's thread), its port and credential,
// and the time-out and retries of each request.
struct SnmpTarget {
    QString address;
    std::uint16_t port = 161;
    SnmpCredential credential;
    int timeout_ms = 1000;
    int retries = 2;
};

// A walk of one or more subtrees side by side: every GETBULK carries all the
// columns still open, so a table of twenty columns costs as many round trips
// as one column does.
struct SnmpWalkPlan {
    QList<SnmpOid> roots;
    // The type every value under roots[i] must have; missing or Any: any type.
    QList<SnmpType> types;
    // A scalar's parent (e.g. sysUpTime without ".0") asked as a non-repeater
    // in every request: each row then carries the value of its own answer,
    // so counters can be divided by the agent's own time.
    std::optional<SnmpOid> stamp;
    int max_rows = 10000;       // over all roots
    int max_varbinds = 60;      // per answer: repetitions = this / open roots
    int budget_ms = 30000;      // the whole walk, retries included
};

enum class SnmpErrorKind : std::uint8_t {
    None,
    NoResponse,         // timed out on every retry
    WrongCommunity,     // v2c timed out, but the agent answers SNMPv3 discovery
    AuthFailure,        // report usmStatsWrongDigests
    UnknownUser,        // report usmStatsUnknownUserNames
    DecryptionFailure,  // report usmStatsDecryptionErrors
    UnsupportedSecurityLevel,  // report usmStatsUnsupportedSecLevels
    NotInTimeWindow,    // report usmStatsNotInTimeWindows after every retry
    AgentError,         // an error-status in the answer (genErr, tooBig, ...)
    Protocol,           // an answer that breaks the protocol: loops, wrong types, ...
    TooManyRows,
    Budget,             // the walk took longer than its budget
    Local,              // bad address, no socket, unsupported algorithm...
};

struct SnmpError {
    SnmpErrorKind kind = SnmpErrorKind::None;
    QString text;  // Russian, for the user; never holds a secret

    bool ok() const { return kind == SnmpErrorKind::None; }
};

struct SnmpResult {
    QString address;
    SnmpError error;
    QList<SnmpVarbind> rows;  // GET: in the order asked; walk: root by root, each in OID order
    qint64 elapsed_ms = 0;
};

Q_DECLARE_METATYPE(SnmpResult)
