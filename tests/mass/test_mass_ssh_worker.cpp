/*
 * Tests MassSshWorker and MassSshOutput, from pure functions up to full runs against a test sshd.
 * The pure tests cover several behaviours: the remote command line and input built from script
 * suffix and sudo flag, how raw output bytes become cleaned lines and blocks, how MSSH_STATUS and
 * MSSH_MSG markers, stderr and exit status decide the status and text, and whitespace stripping. A
 * few failure tests need only the local network. The rest run against the server described by the
 * environment, and skip when it is absent. Every server run goes through run_checked, which checks
 * signal order, that batched live lines match the live lines, and that no event holds the
 * password. init deletes the known-hosts file before each test, so each one starts at first
 * contact.
 */
#include "mass/mass_ssh_output.h"
#include "mass/mass_ssh_worker.h"
#include "mass_ssh_fixture.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using namespace mass_test;

namespace {

// kOk and kFail are the exact status strings a run ends with. kError prefixes the final text of
// connection-level failures and is followed by a reason such as "Timeout" or "Authentication
// failed".
const QString kOk = QStringLiteral("Успешно");
const QString kFail = QStringLiteral("Неудачно");
const QString kError = QStringLiteral("[ERROR] SSH Connection Failed: ");

// One raw line on its own: without trailing CR/LF, decoded as UTF-8.
QString decoded_line(QByteArrayView raw)
{
    // The loop strips every trailing CR and LF, not just one, so "x\r\r" gives "x" while an inner
    // CR stays. Invalid bytes become U+FFFD through QString::fromUtf8.
    qsizetype n = raw.size();
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r'))
        --n;
    return QString::fromUtf8(raw.first(n));
}

// The outcome of whole lines taken one by one.
MassSshOutcome outcome_of(const QStringList& lines, const QString& err_output, int exit_status)
{
    // Feeding whole lines through take gives the reference outcome that piecewise feeding must
    // reproduce.
    MassSshOutput output;
    for (const QString& line : lines)
        output.take(line);
    return output.outcome(err_output, exit_status);
}

QByteArray read_all(const QString& path)
{
    QFile f(path);
    // A missing file reads as an empty array, so comparisons against expected content fail cleanly
    // instead of aborting.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_all(const QString& path, const QByteArray& data)
{
    // The parent directory is created first because a test may have removed the whole known-hosts
    // directory. A failed QVERIFY here returns only from this helper, though the failure is still
    // recorded.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The stub programs on the test account print their standard input so.
QString stdin_line(const QByteArray& bytes)
{
    // For example, the bytes "hi" give "STDIN_B64: aGk=". Empty input gives the prefix alone.
    return QStringLiteral("STDIN_B64: ") + QString::fromLatin1(bytes.toBase64());
}

}  // namespace

// Uses the member server, so it only works inside TestMassSshWorker methods. The do-while(false)
// wrapper makes the macro behave as one statement.
#define REQUIRE_SSHD()                                                                        \
    do {                                                                                      \
        if (!server.available())                                                              \
            QSKIP("test sshd not running (start it with scripts/services/sshd.sh start and "  \
                  "source build/test-env/sshd.env)");                                         \
    } while (false)

class TestMassSshWorker : public QObject {
    Q_OBJECT

    SshServer server = SshServer::from_env();
    // Run ids keep counting across all tests of one object, so each worker gets a distinct id and
    // the name node-<id>.
    int next_run_id = 1;

    // A worker for the test server with the right password.
    MassSshWorker* worker(const QString& payload, bool is_script = false, const QString& script_name = {},
                          bool use_sudo = false, int timeout_sec = 30)
    {
        const int id = next_run_id++;
        return new MassSshWorker(id, QStringLiteral("node-") + QString::number(id),
                                 server.host, server.user, server.password, payload, is_script,
                                 script_name, use_sudo, timeout_sec);
    }

    // Runs it and checks what every run must satisfy.
    Run run_checked(MassSshWorker* w, int wait_ms = 60000)
    {
        // Id, name and password are read before the run so they can be checked afterwards without
        // touching the worker again.
        const int id = w->run_id;
        const QString name = w->pc_name;
        const QString password = w->pwd;
        Run run = run_worker(w, wait_ms);
        const QString problem = run.order_problem(id, name);
        if (!problem.isEmpty())
            qWarning("signal order: %s", qPrintable(problem));
        // QVERIFY and QCOMPARE expand to a bare return, which would not compile in a function
        // returning Run. Each check therefore sits in an immediately called lambda: a failure is
        // recorded and leaves only the lambda, and the Run is still returned.
        [&] { QVERIFY2(problem.isEmpty(), qPrintable(problem)); }();
        [&] {
            // The lines delivered in batches must be exactly the live lines, and no batch may
            // arrive after the final result.
            QCOMPARE(run.batched, run.live());
            QVERIFY(!run.batch_after_result);
        }();
        for (const Event& e : run.events)
            [&] { QVERIFY2(password.isEmpty() || !e.text.contains(password), "password leaked"); }();
        return run;
    }

private Q_SLOTS:
    void init();

    // without a server
    void invocation_data();
    void invocation();
    void clean_line_data();
    void clean_line();
    void assemble_data();
    void assemble();
    void strip_like_python();
    void output_in_pieces_data();
    void output_in_pieces();
    void line_of_megabytes();
    void nobody_listening();
    void unresolvable_name();
    void silent_server_times_out_on_connect();

    // against the test server
    void command_runs_with_signal_order();
    void five_line_assembly_from_server_data();
    void five_line_assembly_from_server();
    void no_output_texts_data();
    void no_output_texts();
    void crlf_and_blank_edges();
    void invalid_utf8_is_replaced();
    void signal_death_counts_as_minus_one();
    void sh_with_sudo_feeds_password_then_script();
    void ps1_with_sudo_gets_no_sudo_and_no_password();
    void bat_goes_to_cmd();
    void py_falls_back_to_python_with_input_consumed();
    void py_success_does_not_run_fallback();
    void command_with_sudo_closes_input();
    void password_reaches_only_sudo_data();
    void password_reaches_only_sudo();
    void command_without_sudo_keeps_input_open();
    void silence_longer_than_limit_fails();
    void stderr_does_not_count_as_activity();
    void stderr_flood_does_not_stall_stdout();
    void slow_steady_talker_passes();
    void big_input_and_big_output();
    void first_contact_adds_one_entry();
    void hashed_entry_from_openssh_is_honoured();
    void changed_key_fails_and_leaves_file();
    void wrong_password();
    void stop_all_cuts_running_and_spares_later_workers();
};

void TestMassSshWorker::init()
{
    // Every test starts with no known-hosts file, so the first connection always adds the host
    // unless the test writes its own file.
    QFile::remove(MassSshWorker::known_hosts_path());
}

// ---------------------------------------------------------------------------
// Remote command line and input, by mode

void TestMassSshWorker::invocation_data()
{
    QTest::addColumn<bool>("is_script");
    QTest::addColumn<QString>("script_name");
    QTest::addColumn<bool>("use_sudo");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("close_input");

    // The body holds a non-ASCII word and double quotes, so any escaping or re-encoding of the
    // payload would show in the expected bytes.
    const QByteArray body = "line 1\nзадача \"2\"\n";
    QTest::newRow("ps1") << true << "a.ps1" << false
                         << QByteArray("powershell -ExecutionPolicy Bypass -NoProfile -Command -") << body << true;
    // For ps1, py and bat the sudo flag changes nothing: the command and input equal the rows
    // without sudo, and the input is the body alone.
    QTest::newRow("ps1 sudo") << true << "a.ps1" << true
                              << QByteArray("powershell -ExecutionPolicy Bypass -NoProfile -Command -") << body << true;
    QTest::newRow("py") << true << "a.py" << false << QByteArray("python3 - || python -") << body << true;
    QTest::newRow("py sudo") << true << "a.py" << true << QByteArray("python3 - || python -") << body << true;
    QTest::newRow("bat") << true << "a.bat" << false << QByteArray("cmd.exe") << body << true;
    QTest::newRow("bat sudo") << true << "a.bat" << true << QByteArray("cmd.exe") << body << true;
    QTest::newRow("sh") << true << "a.sh" << false << QByteArray("bash") << body << true;
    // The shell reads the first input line into a variable and passes it to sudo's environment.
    // sudo -A then runs printenv as its askpass program with the prompt as argument, so printenv
    // prints that variable's value as the password. Because the command substitution reads the
    // line before sudo starts, the line is consumed even when sudo asks nothing.
    const QByteArray sudo = "KESTRUNE_SUDO_PW=$(IFS= read -r l; printf '%s' \"$l\") "
                            "SUDO_ASKPASS=$(command -v printenv) sudo -A -p KESTRUNE_SUDO_PW ";
    // The input bytes are the UTF-8 password passed in invocation(), then a line end, then the
    // script, which bash reads after sudo has taken its line.
    QTest::newRow("sh sudo") << true << "a.sh" << true << sudo + "bash"
                             << QByteArray("pa ss\xc3\xbc\n") + body << true;
    // For a plain command under sudo, the payload itself follows the sudo prefix, and the input is
    // only the password line, closed afterwards.
    QTest::newRow("command sudo") << false << "" << true << sudo + body
                                  << QByteArray("pa ss\xc3\xbc\n") << true;
    // Without sudo a plain command gets no input and its input stays open.
    QTest::newRow("command") << false << "" << false << body << QByteArray() << false;
    // The suffix tests are case-sensitive and made in order.
    QTest::newRow("name with .py inside") << true << "x.py.ps1" << false
                                          << QByteArray("powershell -ExecutionPolicy Bypass -NoProfile -Command -")
                                          << body << true;
    // Since ".PS1" does not match the lower-case suffix, the name falls through to bash.
    QTest::newRow("upper-case PS1") << true << "a.PS1" << false << QByteArray("bash") << body << true;
}

void TestMassSshWorker::invocation()
{
    QFETCH(bool, is_script);
    QFETCH(QString, script_name);
    QFETCH(bool, use_sudo);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, input);
    QFETCH(bool, close_input);
    // The password contains a blank and a non-ASCII letter, showing it is passed as raw UTF-8 with
    // no quoting.
    const MassSshInvocation call = MassSshWorker::_invocation(
        QString::fromUtf8("line 1\nзадача \"2\"\n"), is_script, script_name, use_sudo, QString::fromUtf8("pa ssü"));
    QCOMPARE(call.command, command);
    QCOMPARE(call.input, input);
    QCOMPARE(call.close_input, close_input);
}

// ---------------------------------------------------------------------------
// Line cleaning

void TestMassSshWorker::clean_line_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("line");
    QTest::newRow("plain") << QByteArray("abc") << QStringLiteral("abc");
    // Only line ends at the edge are removed; leading and trailing blanks and tabs stay.
    QTest::newRow("lf") << QByteArray("abc\n") << QStringLiteral("abc");
    QTest::newRow("crlf") << QByteArray("abc\r\n") << QStringLiteral("abc");
    QTest::newRow("every trailing cr") << QByteArray("abc\r\r\r") << QStringLiteral("abc");
    QTest::newRow("inner cr stays") << QByteArray("a\rb\r\n") << QStringLiteral("a\rb");
    QTest::newRow("leading blanks stay") << QByteArray("  x \t") << QStringLiteral("  x \t");
    QTest::newRow("utf8") << QByteArray("привет\r\n") << QStringLiteral("привет");
    QTest::newRow("invalid utf8") << QByteArray("a\xff" "b") << QStringLiteral("a\uFFFDb");
    // A bare CRLF yields one empty line, not none.
    QTest::newRow("empty") << QByteArray("\r\n") << QString();
}

void TestMassSshWorker::clean_line()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, line);
    MassSshOutput output;
    QStringList blocks;
    // feed appends only complete lines to blocks. finish flushes the open last line, which is how
    // "abc" without a line end still appears.
    output.feed(raw, blocks);
    output.finish(blocks);
    QCOMPARE(blocks, QStringList{line});
}

// ---------------------------------------------------------------------------
// Markers, status decision, assembly

void TestMassSshWorker::assemble_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("exit_status");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text");

    // Without markers the exit status alone decides: 0 is success, anything else failure.
    QTest::newRow("exit 0") << QStringList{"hello"} << "" << 0 << kOk << "hello";
    QTest::newRow("exit 1") << QStringList{"hello"} << "" << 1 << kFail << "hello";
    // A status marker overrides the exit status. Its value is stripped and compared without regard
    // to case, the blank after the colon is optional, and marker lines never reach the text.
    QTest::newRow("exit 1, status ok lower case") << QStringList{"x", "MSSH_STATUS: ok"} << "" << 1 << kOk << "x";
    QTest::newRow("exit 0, status FAIL without blank") << QStringList{"MSSH_STATUS:FAIL", "x"} << "" << 0 << kFail << "x";
    // With only markers and no other output, the text becomes the fixed no-output phrase with the
    // status word and exit code.
    for (const char* word : {"FAILURE", "error", "Fail", "FALSE"})
        QTest::addRow("failure word %s", word) << QStringList{QStringLiteral("MSSH_STATUS:  %1  ").arg(word)} << ""
                                               << 0 << kFail << "Неудачно (код 0, без вывода)";
    for (const char* word : {"SUCCESS", "Ok", "true"})
        QTest::addRow("success word %s", word) << QStringList{QStringLiteral("MSSH_STATUS:%1").arg(word)} << ""
                                               << 7 << kOk << "Успешно (код 7, без вывода)";
    // The last status marker wins, so FAIL then OK with exit 1 gives success.
    QTest::newRow("FAIL then OK") << QStringList{"MSSH_STATUS: FAIL", "MSSH_STATUS: OK"} << "" << 1 << kOk
                                  << "Успешно (код 1, без вывода)";
    // An unrecognised word cancels an earlier FAIL and hands the decision back to the exit status:
    // exit 0 gives success, exit 4 gives failure.
    QTest::newRow("FAIL then unknown, exit 0") << QStringList{"MSSH_STATUS: FAIL", "MSSH_STATUS: maybe"} << ""
                                               << 0 << kOk << "Успешно (код 0, без вывода)";
    QTest::newRow("FAIL then unknown, exit 4") << QStringList{"MSSH_STATUS: FAIL", "MSSH_STATUS: maybe"} << ""
                                               << 4 << kFail << "Неудачно (код 4, без вывода)";
    // An empty marker value also cancels, so OK then empty with exit 5 gives failure.
    QTest::newRow("OK then empty") << QStringList{"MSSH_STATUS: OK", "MSSH_STATUS:"} << "" << 5 << kFail
                                   << "Неудачно (код 5, без вывода)";
    // An MSSH_MSG line adds a header whose tag depends on the decided status. The remaining output
    // follows, then a stderr section holding the stripped error output.
    QTest::newRow("five lines") << QStringList{"a", "MSSH_MSG: all fine", "b"} << "warn" << 0 << kOk
                                << "[ОТВЕТ] all fine\na\nb\n[STDERR]\nwarn";
    QTest::newRow("five lines, exit 2") << QStringList{"a", "MSSH_MSG: all fine", "b"} << "warn" << 2 << kFail
                                        << "[ПРОВАЛ] all fine\na\nb\n[STDERR]\nwarn";
    // Only the last message counts; it is stripped, and its case is kept.
    QTest::newRow("last message wins, case kept") << QStringList{"MSSH_MSG: first", "MSSH_MSG:  Second Word "}
                                                  << "" << 0 << kOk << "[ОТВЕТ] Second Word";
    // An empty last message clears the earlier one, leaving no header.
    QTest::newRow("empty last message") << QStringList{"MSSH_MSG: first", "MSSH_MSG:"} << "" << 0 << kOk
                                        << "Успешно (код 0, без вывода)";
    // A marker only counts at column 0 and in upper case. Otherwise it is ordinary output; here
    // the first line's leading blank disappears only because the whole text is stripped at its
    // edges.
    QTest::newRow("marker after a blank is output") << QStringList{" MSSH_STATUS: FAIL", " MSSH_MSG: m"} << "" << 0
                                                    << kOk << "MSSH_STATUS: FAIL\n MSSH_MSG: m";
    QTest::newRow("lower-case marker is output") << QStringList{"mssh_status: FAIL"} << "" << 0 << kOk
                                                 << "mssh_status: FAIL";
    QTest::newRow("no output, exit 3") << QStringList{} << "" << 3 << kFail << "Неудачно (код 3, без вывода)";
    QTest::newRow("only markers, empty message") << QStringList{"MSSH_MSG:", "MSSH_STATUS: whatever"} << "" << 0
                                                 << kOk << "Успешно (код 0, без вывода)";
    QTest::newRow("only stderr") << QStringList{} << "oops" << 0 << kOk << "[STDERR]\noops";
    // Blank lines at the start and end go and whitespace-only edges count as blank, while inner
    // empty lines stay: "", "  ", "x", "", "y", "", "" gives "x\n\ny".
    QTest::newRow("blank edges go, inner blanks stay") << QStringList{"", "  ", "x", "", "y", "", ""} << "" << 0
                                                       << kOk << "x\n\ny";
    QTest::newRow("message with no other output") << QStringList{"MSSH_MSG: done"} << "" << 1 << kFail
                                                  << "[ПРОВАЛ] done";
    QTest::newRow("signal death") << QStringList{} << "" << -1 << kFail << "Неудачно (код -1, без вывода)";
}

void TestMassSshWorker::assemble()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, err);
    QFETCH(int, exit_status);
    QFETCH(QString, status);
    QFETCH(QString, text);
    const MassSshOutcome outcome = outcome_of(lines, err, exit_status);
    QCOMPARE(outcome.status, status);
    QCOMPARE(outcome.text, text);
}

void TestMassSshWorker::strip_like_python()
{
    // Removes the characters Python's str.strip treats as whitespace, including the file and group
    // separators, no-break space, ideographic space and line separator.
    QCOMPARE(MassSshWorker::_strip(QStringLiteral(" \t\n\r\v\f\x1c\x1d\x1e\x1f\u00a0\u3000x y\u2028 ")),
             QStringLiteral("x y"));
    // A zero-width space is not whitespace and survives.
    QCOMPARE(MassSshWorker::_strip(QStringLiteral("\u200bx")), QStringLiteral("\u200bx"));
    QCOMPARE(MassSshWorker::_strip(QStringLiteral("   ")), QString());
}

// Output arriving in pieces of any size gives the lines and the text that
// each whole line decoded on its own gives.
void TestMassSshWorker::output_in_pieces_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("crlf, blanks, last line open") << QByteArray("\r\n\nx\r\n\r\r\ny\ra\r\n\n\nlast\r\r");
    QTest::newRow("multi-byte characters") << QByteArray("привет мир\n\xf0\x9f\x98\x80 \xe2\x82\xac\r\n\xef\xbb\xbf" "bom");
    QTest::newRow("invalid and cut sequences")
        << QByteArray("a\xff\xfe b\xe2\x82\r\n\xf0\x9f\x98 x\xc3\n\xe0\x80\xaf\r\xed\xa0\x80\xc0\x8d\xf0\x9f");
    QTest::newRow("no ASCII for long") << QByteArray("яяяяяяяяяяяяяяяяяяяяяяяяяяяя\xe2\x82\nяя\xff\xff");
    QTest::newRow("markers") << QByteArray(" \nMSSH_MSG: hi\nMSSH_STATUS: fail\r\nM\nMSSH_\nout\n\n");
    QTest::newRow("marker first") << QByteArray("MSSH_STATUS: ok\nx\n");
    // Many lines a piece: CRs that end lines and CRs inside them, markers
    // between plain lines, cut sequences before line ends.
    QByteArray many;
    // For 300 lines, multiples of 7 end with CR CR LF, other multiples of 5 get an inner CR, and
    // the rest end with LF alone. At i = 3, 103 and 203 an MSSH_MSG line is added, and at 53, 153
    // and 253 a status marker. Every 40 lines from i = 9 a group of cut sequences and blank lines
    // is added.
    for (int i = 0; i < 300; ++i) {
        many += "line " + QByteArray::number(i) + (i % 7 == 0 ? "\r\r\n" : i % 5 == 0 ? "\ra\n" : "\n");
        if (i % 50 == 3)
            many += i % 100 == 3 ? "MSSH_MSG: m" + QByteArray::number(i) + "\r\n" : "MSSH_STATUS: FAIL\n";
        if (i % 40 == 9)
            many += "\xd0\xbf\xd1\n\xe2\x82\r\n\r\r\n\n";
    }
    // The final "open\r" leaves a last line without LF, which only finish can emit.
    QTest::newRow("many lines") << many + "open\r";
}

void TestMassSshWorker::output_in_pieces()
{
    QFETCH(QByteArray, bytes);
    // Splitting on LF and decoding each line whole gives the reference lines. A trailing LF leaves
    // an empty last element that is dropped, so "a\nb\n" gives [a, b], while text after the last
    // LF stays a line.
    QStringList expected;
    for (const QByteArray& raw : bytes.split('\n'))
        expected.append(decoded_line(raw));
    if (bytes.endsWith('\n'))
        expected.removeLast();
    const MassSshOutcome whole = outcome_of(expected, QStringLiteral("warn"), 1);
    // Piece sizes run from 1 byte, which cuts every multi-byte sequence and every CRLF, up to
    // 100000, which passes the whole input in one feed.
    for (const qsizetype piece : {1, 2, 3, 5, 8, 1000, 100000}) {
        MassSshOutput output;
        QStringList blocks;
        for (qsizetype at = 0; at < bytes.size(); at += piece) {
            const qsizetype before = blocks.size();
            output.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)), blocks);
            // A single feed may add at most two blocks, however many lines it completes, so lines
            // are grouped per read rather than emitted one by one.
            QVERIFY(blocks.size() - before <= 2);
        }
        output.finish(blocks);
        QStringList lines;
        // A block may hold several lines joined by LF; splitting recovers them for the comparison.
        for (const QString& block : std::as_const(blocks))
            lines.append(block.split(QLatin1Char('\n')));
        QCOMPARE(lines, expected);
        const MassSshOutcome outcome = output.outcome(QStringLiteral("warn"), 1);
        QCOMPARE(outcome.status, whole.status);
        QCOMPARE(outcome.text, whole.text);
    }
}

// A line that outgrows the ordinary growth of a string keeps every
// character, however the pieces cut it, and a line after it is its own.
void TestMassSshWorker::line_of_megabytes()
{
    QByteArray line;
    // The pattern mixes ASCII, multi-byte characters and an invalid byte, repeated past 7,000,000
    // bytes, so piece boundaries land inside sequences.
    while (line.size() < 7'000'000)
        line += "abc \xd0\xbf\xd1\x80\xd0\xb8 \xf0\x9f\x98\x80 \xff.";
    const QString decoded = QString::fromUtf8(line);
    // 1,000,003 is not a multiple of the pattern length, so its cuts fall at shifting places
    // within it.
    for (const qsizetype piece : {65536, 1'000'003}) {
        MassSshOutput output;
        QStringList blocks;
        const QByteArray bytes = line + "\r\nnext";
        for (qsizetype at = 0; at < bytes.size(); at += piece)
            output.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)), blocks);
        output.finish(blocks);
        // The huge line and "next" must be exactly two blocks, with the CRLF between them removed.
        QCOMPARE(blocks.size(), 2);
        QVERIFY(blocks[0] == decoded);
        QCOMPARE(blocks[1], QStringLiteral("next"));
        QVERIFY(output.outcome(QString(), 0).text == decoded + QStringLiteral("\nnext"));
    }
}

// ---------------------------------------------------------------------------
// Failures that need no server

void TestMassSshWorker::nobody_listening()
{
    const QString host = QStringLiteral("127.0.0.3");
    // If something accepts connections here, a refused connection cannot be expected, so the test
    // skips.
    QTcpSocket probe;
    probe.connectToHost(host, 22);
    if (probe.waitForConnected(1000))
        QSKIP("something listens on 127.0.0.3:22");
    auto* w = new MassSshWorker(7, QStringLiteral("pc"), host, QStringLiteral("u"), QStringLiteral("secret-pw"),
                                QStringLiteral("echo hi"), false, {}, false, 5);
    Run run = run_checked(w);
    // A connection failure shows only the connecting status and then failure, never the running
    // status.
    QCOMPARE(run.statuses(), (QStringList{QStringLiteral("Подключение..."), kFail}));
    qInfo("%s", qPrintable(run.final_text()));
    QVERIFY2(run.final_text().startsWith(kError), qPrintable(run.final_text()));
    // The error prefix must be followed by some reason.
    QVERIFY(run.final_text().size() > kError.size());
    // A failed connection must not create the known-hosts file.
    QVERIFY(!QFileInfo::exists(MassSshWorker::known_hosts_path()));
}

void TestMassSshWorker::unresolvable_name()
{
    // The .invalid top-level name is reserved and never resolves. The error text must name the
    // host.
    auto* w = new MassSshWorker(8, QStringLiteral("pc"), QStringLiteral("no-such-node.invalid"), QStringLiteral("u"),
                                QStringLiteral("secret-pw"), QStringLiteral("echo hi"), false, {}, false, 5);
    Run run = run_checked(w);
    QCOMPARE(run.final_status(), kFail);
    QVERIFY2(run.final_text().startsWith(kError), qPrintable(run.final_text()));
    QVERIFY2(run.final_text().contains(QStringLiteral("no-such-node.invalid")), qPrintable(run.final_text()));
    qInfo("%s", qPrintable(run.final_text()));
}

void TestMassSshWorker::silent_server_times_out_on_connect()
{
    // Accepts the TCP connection but never sends the SSH banner.
    QTcpServer silent;
    // Port 22 is privileged, so binding it needs root.
    if (!silent.listen(QHostAddress(QStringLiteral("127.0.0.4")), 22))
        QSKIP("cannot listen on 127.0.0.4:22 (needs root)");
    auto* w = new MassSshWorker(9, QStringLiteral("pc"), QStringLiteral("127.0.0.4"), QStringLiteral("u"),
                                QStringLiteral("secret-pw"), QStringLiteral("echo hi"), false, {}, false, 2);
    Run run = run_checked(w);
    QCOMPARE(run.final_status(), kFail);
    qInfo("%s after %lld ms", qPrintable(run.final_text()), run.elapsed_ms);
    // The 2-second limit applies while waiting for the banner. The elapsed time, at least 1900 ms
    // and under 10000 ms, shows the worker's limit ends the handshake rather than the operating
    // system's connect timeout.
    QVERIFY2(run.final_text().startsWith(kError + QStringLiteral("Timeout")), qPrintable(run.final_text()));
    QVERIFY2(run.elapsed_ms >= 1900 && run.elapsed_ms < 10000, qPrintable(QString::number(run.elapsed_ms)));
}

// ---------------------------------------------------------------------------
// Against the test server

void TestMassSshWorker::command_runs_with_signal_order()
{
    REQUIRE_SSHD();
    MassSshWorker* w = worker(QStringLiteral("echo hello; echo 'wörld'"));
    const int id = w->run_id;
    const QString name = w->pc_name;
    Run run = run_checked(w);
    // Exactly six events: statuses, live lines and the result, with nothing extra.
    QCOMPARE(run.events.size(), 6);
    QCOMPARE(run.statuses(), (QStringList{QStringLiteral("Подключение..."), QStringLiteral("Выполнение"), kOk}));
    QCOMPARE(run.live(), (QStringList{"hello", "wörld"}));
    QCOMPARE(run.final_text(), QStringLiteral("hello\nwörld"));
    QCOMPARE(run.events.last().run_id, id);
    QCOMPARE(run.events.last().pc_name, name);
}

void TestMassSshWorker::five_line_assembly_from_server_data()
{
    QTest::addColumn<int>("exit_status");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("exit 0") << 0 << kOk << "[ОТВЕТ] all fine\na\nb\n[STDERR]\nwarn";
    QTest::newRow("exit 2") << 2 << kFail << "[ПРОВАЛ] all fine\na\nb\n[STDERR]\nwarn";
}

void TestMassSshWorker::five_line_assembly_from_server()
{
    REQUIRE_SSHD();
    QFETCH(int, exit_status);
    QFETCH(QString, status);
    QFETCH(QString, text);
    // The stderr line "  warn  " is stripped to "warn" in the final text.
    Run run = run_checked(worker(
        QStringLiteral("printf 'a\\nMSSH_MSG: all fine\\nb\\n'; echo '  warn  ' >&2; exit %1").arg(exit_status)));
    QCOMPARE(run.final_status(), status);
    QCOMPARE(run.final_text(), text);
    // Marker lines are shown live like any other line.
    QCOMPARE(run.live(), (QStringList{"a", "MSSH_MSG: all fine", "b"}));
}

void TestMassSshWorker::no_output_texts_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("text");
    QTest::newRow("exit 3") << "exit 3" << kFail << "Неудачно (код 3, без вывода)";
    QTest::newRow("markers only") << "echo 'MSSH_MSG:'; echo 'MSSH_STATUS: maybe'" << kOk
                                  << "Успешно (код 0, без вывода)";
    // Lines holding only blanks or tabs count as no output.
    QTest::newRow("blank lines only") << "printf '\\n \\n\\t\\n'" << kOk << "Успешно (код 0, без вывода)";
    QTest::newRow("only stderr") << "echo oops >&2" << kOk << "[STDERR]\noops";
    QTest::newRow("status marker turns exit 1 into success") << "echo 'MSSH_STATUS: ok'; exit 1" << kOk
                                                             << "Успешно (код 1, без вывода)";
    // Once the marker is removed, "done" is the only output, so it becomes the text even though
    // the status is failure.
    QTest::newRow("status marker turns exit 0 into failure") << "echo MSSH_STATUS:FAIL; echo done" << kFail
                                                             << "done";
}

void TestMassSshWorker::no_output_texts()
{
    REQUIRE_SSHD();
    QFETCH(QString, command);
    QFETCH(QString, status);
    QFETCH(QString, text);
    Run run = run_checked(worker(command));
    QCOMPARE(run.final_status(), status);
    QCOMPARE(run.final_text(), text);
}

void TestMassSshWorker::crlf_and_blank_edges()
{
    REQUIRE_SSHD();
    // Live lines keep every empty line and lose their CRs, and the last "last\r" without a line
    // end still becomes a line. The final text drops only the blank lines at the edges.
    Run run = run_checked(worker(QStringLiteral("printf '\\r\\n\\nx\\r\\n\\r\\ny\\r\\n\\n\\nlast\\r'")));
    QCOMPARE(run.live(), (QStringList{"", "", "x", "", "y", "", "", "last"}));
    QCOMPARE(run.final_text(), QStringLiteral("x\n\ny\n\n\nlast"));
    Run edges = run_checked(worker(QStringLiteral("printf '\\r\\n\\nx\\r\\n\\r\\ny\\r\\n\\n\\n'")));
    QCOMPARE(edges.final_text(), QStringLiteral("x\n\ny"));
}

void TestMassSshWorker::invalid_utf8_is_replaced()
{
    REQUIRE_SSHD();
    // Octal 377 and 376 are bytes that are not valid UTF-8. Both streams replace them with U+FFFD,
    // and stderr lines never appear live.
    Run run = run_checked(worker(QStringLiteral("printf 'a\\377b\\n'; printf 'e\\376\\n' >&2")));
    QCOMPARE(run.live(), QStringList{QStringLiteral("a\uFFFDb")});
    QCOMPARE(run.final_text(), QStringLiteral("a\uFFFDb\n[STDERR]\ne\uFFFD"));
}

void TestMassSshWorker::signal_death_counts_as_minus_one()
{
    REQUIRE_SSHD();
    // A shell killed by a signal has no exit status; the worker reports -1.
    Run run = run_checked(worker(QStringLiteral("kill -9 $$")));
    QCOMPARE(run.final_status(), kFail);
    QCOMPARE(run.final_text(), QStringLiteral("Неудачно (код -1, без вывода)"));
}

void TestMassSshWorker::sh_with_sudo_feeds_password_then_script()
{
    REQUIRE_SSHD();
    // sudo takes the first line as the password; bash reads its script from
    // the same input, so the last command sees exactly what follows it.
    const QByteArray tail = "tail line 1\nхвост \"2\"\n";
    // exec hands the rest of the input to python, which base64-encodes exactly the bytes after the
    // exec line. uid=0 shows sudo took effect, and base64 keeps line handling from altering the
    // bytes.
    const QString script = QStringLiteral("echo uid=$(id -u)\n"
                                          "exec python3 -c 'import sys,base64; print(base64.b64encode(sys.stdin.buffer.read()).decode())'\n")
        + QString::fromUtf8(tail);
    Run run = run_checked(worker(script, true, QStringLiteral("check.sh"), true));
    QCOMPARE(run.final_status(), kOk);
    QCOMPARE(run.final_text(), QStringLiteral("uid=0\n") + QString::fromLatin1(tail.toBase64()));

    // Without sudo the same script runs as the account itself.
    Run plain = run_checked(worker(script, true, QStringLiteral("check.sh"), false));
    // The account itself must not be root, or the comparison with sudo would prove nothing.
    QVERIFY2(plain.final_text().startsWith(QStringLiteral("uid=")) && !plain.final_text().startsWith("uid=0\n"),
             qPrintable(plain.final_text()));
}

void TestMassSshWorker::ps1_with_sudo_gets_no_sudo_and_no_password()
{
    REQUIRE_SSHD();
    const QString script = QStringLiteral("Write-Host 'привет'\r\nexit 0\r\n");
    Run run = run_checked(worker(script, true, QStringLiteral("task.ps1"), true));
    QCOMPARE(run.final_status(), kOk);
    // The stub reports its name, arguments and input. The input is the script bytes unchanged,
    // CRLF included, with no password line in front despite use_sudo.
    QCOMPARE(run.live(), (QStringList{QStringLiteral("STUB: powershell"),
                                      QStringLiteral("ARGS: ['-ExecutionPolicy', 'Bypass', '-NoProfile', '-Command', '-']"),
                                      stdin_line(script.toUtf8())}));
}

void TestMassSshWorker::bat_goes_to_cmd()
{
    REQUIRE_SSHD();
    const QString script = QStringLiteral("@echo off\r\necho hi\r\n");
    Run run = run_checked(worker(script, true, QStringLiteral("task.bat"), true));
    // cmd.exe gets no arguments and the script arrives on its input.
    QCOMPARE(run.live(), (QStringList{QStringLiteral("STUB: cmd.exe"), QStringLiteral("ARGS: []"),
                                      stdin_line(script.toUtf8())}));
}

void TestMassSshWorker::py_falls_back_to_python_with_input_consumed()
{
    REQUIRE_SSHD();
    // python3 fails; `python` (a stub on the account) then runs with the input
    // already consumed, and its exit status 0 is the one judged.
    Run run = run_checked(
        worker(QStringLiteral("import sys\nprint('first')\nsys.exit(3)\n"), true, QStringLiteral("t.py"), true));
    QCOMPARE(run.final_status(), kOk);
    // The stub's input line is empty, and the final text strip removes the blank after the prefix,
    // hence trimmed.
    QCOMPARE(run.final_text(),
             QStringLiteral("first\nSTUB: python\nARGS: ['-']\n") + stdin_line(QByteArray()).trimmed());
}

void TestMassSshWorker::py_success_does_not_run_fallback()
{
    REQUIRE_SSHD();
    Run run = run_checked(worker(QStringLiteral("import os\nprint('uid', os.getuid() != 0)\n"), true,
                                 QStringLiteral("t.py"), true));
    QCOMPARE(run.final_status(), kOk);
    // The uid is non-zero though use_sudo was set, showing py scripts do not run under sudo.
    QCOMPARE(run.final_text(), QStringLiteral("uid True"));
}

void TestMassSshWorker::command_with_sudo_closes_input()
{
    REQUIRE_SSHD();
    // cat ends as soon as the password line is used up and input closes, so "after-eof" prints
    // well inside the 5-second limit, and uid 0 shows sudo ran.
    Run run = run_checked(worker(QStringLiteral("sh -c 'id -u; cat; echo after-eof'"), false, {}, true, 5));
    QCOMPARE(run.final_status(), kOk);
    QCOMPARE(run.final_text(), QStringLiteral("0\nafter-eof"));
}

void TestMassSshWorker::password_reaches_only_sudo_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("is_script");
    // The three accounts cover sudo asking for a password, sudo asking nothing, and logging in as
    // root. In each case the password line must be consumed before the payload runs.
    const struct {
        const char* label;
        const char* user_var;
        const char* password_var;
    } accounts[] = {
        {"sudo asks", "KESTRUNE_SSH_USER", "KESTRUNE_SSH_PASSWORD"},
        {"NOPASSWD", "KESTRUNE_SSH_NOPW_USER", "KESTRUNE_SSH_NOPW_PASSWORD"},
        {"root login", "KESTRUNE_SSH_ROOT_USER", "KESTRUNE_SSH_ROOT_PASSWORD"},
    };
    for (const auto& a : accounts) {
        const QString user = qEnvironmentVariable(a.user_var);
        const QString password = qEnvironmentVariable(a.password_var);
        QTest::addRow("%s, command", a.label) << user << password << false;
        QTest::addRow("%s, script", a.label) << user << password << true;
    }
}

void TestMassSshWorker::password_reaches_only_sudo()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, is_script);
    // Accounts missing from the environment make their rows skip rather than fail.
    if (!server.available() || user.isEmpty() || password.isEmpty())
        QSKIP("test sshd account missing (scripts/services/sshd.sh start, source build/test-env/sshd.env)");
    // Whatever reads standard input or dumps its environment shows what
    // reached the command; run_checked fails on any event holding the password.
    const QString payload = is_script ? QStringLiteral("id -u\ncat\nenv\nset\n")
                                      : QStringLiteral("sh -c 'id -u; cat; env'");
    auto* w = new MassSshWorker(next_run_id++, QStringLiteral("node"), server.host, user, password, payload,
                                is_script, is_script ? QStringLiteral("t.sh") : QString(), true, 10);
    Run run = run_checked(w);
    QCOMPARE(run.final_status(), kOk);
    QVERIFY2(run.final_text().startsWith(QStringLiteral("0\n")), qPrintable(run.final_text()));
    // Rejects output where part of the sudo prefix or the payload could not be found on the remote
    // side.
    QVERIFY2(!run.final_text().contains(QStringLiteral("command not found")), qPrintable(run.final_text()));
}

void TestMassSshWorker::command_without_sudo_keeps_input_open()
{
    REQUIRE_SSHD();
    // With input left open, cat blocks forever. After 2 s without output the run fails with the
    // timeout error, and the earlier line stays shown.
    Run run = run_checked(worker(QStringLiteral("echo waiting; cat; echo never"), false, {}, false, 2));
    QCOMPARE(run.live(), QStringList{QStringLiteral("waiting")});
    QCOMPARE(run.final_status(), kFail);
    QCOMPARE(run.final_text(), kError + QStringLiteral("Timeout"));
}

void TestMassSshWorker::silence_longer_than_limit_fails()
{
    REQUIRE_SSHD();
    Run run = run_checked(worker(QStringLiteral("echo early; sleep 6; echo late"), false, {}, false, 2));
    QCOMPARE(run.live(), QStringList{QStringLiteral("early")});
    QCOMPARE(run.final_status(), kFail);
    // Lines already shown stay shown, but the result is the error alone.
    QCOMPARE(run.final_text(), kError + QStringLiteral("Timeout"));
    // Ending under 5500 ms shows the run was cut at the silence limit, not after the sleep
    // finished.
    QVERIFY2(run.elapsed_ms < 5500, qPrintable(QString::number(run.elapsed_ms)));
}

void TestMassSshWorker::stderr_does_not_count_as_activity()
{
    REQUIRE_SSHD();
    // stderr lines every 0.5 s do not reset the limit, so 5 s with no stdout exceeds the 2-second
    // limit.
    Run run = run_checked(
        worker(QStringLiteral("for i in 1 2 3 4 5 6 7 8 9 10; do echo e$i >&2; sleep 0.5; done; echo out"), false, {},
               false, 2));
    QCOMPARE(run.final_text(), kError + QStringLiteral("Timeout"));
}

void TestMassSshWorker::stderr_flood_does_not_stall_stdout()
{
    REQUIRE_SSHD();
    // Far more than one channel window on the error stream before the first
    // line of output, then more of both.
    Run run = run_checked(worker(QStringLiteral("head -c 10000000 /dev/zero | tr '\\0' e >&2; echo out; "
                                                "echo tail >&2; echo end"),
                                 false, {}, false, 5));
    QCOMPARE(run.final_status(), kOk);
    QCOMPARE(run.live(), (QStringList{"out", "end"}));
    // The e's have no line end, so "tail" follows them directly, and the trailing line end is
    // stripped.
    const QString expected = QStringLiteral("out\nend\n[STDERR]\n") + QString(10000000, QLatin1Char('e'))
        + QStringLiteral("tail");
    // QVERIFY2 reports only the size, because a failing QCOMPARE would print the whole 10 MB text.
    QVERIFY2(run.final_text() == expected, qPrintable(QString::number(run.final_text().size())));
}

void TestMassSshWorker::slow_steady_talker_passes()
{
    REQUIRE_SSHD();
    Run run = run_checked(
        worker(QStringLiteral("for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo $i; sleep 0.4; done"), false, {}, false, 2));
    QCOMPARE(run.final_status(), kOk);
    QCOMPARE(run.live().size(), 12);
    QVERIFY2(run.elapsed_ms > 4000, qPrintable(QString::number(run.elapsed_ms)));
}

void TestMassSshWorker::big_input_and_big_output()
{
    REQUIRE_SSHD();
    // Several channel windows each way.
    const QString script = QStringLiteral("import sys\ns = '%1'\nprint(len(s))\nfor i in range(100000):\n    print(i)\n")
                               .arg(QString(3000000, QLatin1Char('a')));
    Run run = run_checked(worker(script, true, QStringLiteral("big.py"), false, 20), 120000);
    QCOMPARE(run.final_status(), kOk);
    const QStringList live = run.live();
    QCOMPARE(live.size(), 100001);
    QCOMPARE(live.first(), QStringLiteral("3000000"));
    QCOMPARE(live.last(), QStringLiteral("99999"));
    // Lines travel to the window by the read, not one signal each.
    QVERIFY2(run.batches < live.size() / 100, qPrintable(QString::number(run.batches)));
}

void TestMassSshWorker::first_contact_adds_one_entry()
{
    REQUIRE_SSHD();
    const QString path = MassSshWorker::known_hosts_path();
    // Removing the whole directory checks that the worker also creates it.
    QDir(QFileInfo(path).absolutePath()).removeRecursively();
    QVERIFY(!QFileInfo::exists(path));

    Run run = run_checked(worker(QStringLiteral("true")));
    QCOMPARE(run.final_status(), kOk);
    const QByteArray expected = server.host.toUtf8() + ' ' + public_key_fields(server.host_key_pub) + '\n';
    QCOMPARE(read_all(path), expected);
#ifndef Q_OS_WIN
    // Group and other permission flags are 0x0070 and 0x0007 in QFile::Permissions, so the mask
    // checks that neither the directory nor the file is open to them.
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x0077, QFile::Permissions());
    QCOMPARE(QFileInfo(path).permissions() & 0x0077, QFile::Permissions());
#endif

    // A second contact finds the host and adds nothing.
    run = run_checked(worker(QStringLiteral("true")));
    QCOMPARE(run.final_status(), kOk);
    QCOMPARE(read_all(path), expected);

    // A file without a final line end gets one before the new entry.
    write_all(path, "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4");
    run = run_checked(worker(QStringLiteral("true")));
    QCOMPARE(run.final_status(), kOk);
    const QList<QByteArray> lines = read_all(path).split('\n');
    // The old line gains a line end, the new entry follows, and the trailing LF leaves an empty
    // third element.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[1] + '\n', expected);
    QVERIFY(lines[2].isEmpty());
}

void TestMassSshWorker::hashed_entry_from_openssh_is_honoured()
{
    REQUIRE_SSHD();
    const QString keygen = QStandardPaths::findExecutable(QStringLiteral("ssh-keygen"));
    if (keygen.isEmpty())
        QSKIP("ssh-keygen not installed");
    const QString path = MassSshWorker::known_hosts_path();
    write_all(path, server.host.toUtf8() + ' ' + public_key_fields(server.host_key_pub) + '\n');
    // Debian's ssh client hashes host names; interactive sessions write such lines.
    QProcess hash;
    // ssh-keygen -H rewrites the host names in place as hashed entries and keeps a .old backup,
    // which is removed so only the hashed file remains.
    hash.start(keygen, {QStringLiteral("-q"), QStringLiteral("-H"), QStringLiteral("-f"), path});
    QVERIFY(hash.waitForFinished(30000));
    QCOMPARE(hash.exitCode(), 0);
    QFile::remove(path + QStringLiteral(".old"));
    const QByteArray hashed = read_all(path);
    QVERIFY(hashed.startsWith("|1|"));
    Run run = run_checked(worker(QStringLiteral("echo ok")));
    QCOMPARE(run.final_text(), QStringLiteral("ok"));
    // The hashed entry must count as known, so nothing is appended and the file is byte for byte
    // the same.
    QCOMPARE(read_all(path), hashed);
}

void TestMassSshWorker::changed_key_fails_and_leaves_file()
{
    REQUIRE_SSHD();
    const QString path = MassSshWorker::known_hosts_path();
    // The stored entry names the host with a different key, and the comment line must survive
    // untouched.
    const QByteArray stored = "# kept as it is\n" + server.host.toUtf8() + ' '
        + public_key_fields(server.other_host_key_pub) + "\n";
    write_all(path, stored);
    Run run = run_checked(worker(QStringLiteral("echo should-not-run")));
    // A changed key stops the run before the running status and before the command.
    QCOMPARE(run.statuses(), (QStringList{QStringLiteral("Подключение..."), kFail}));
    QCOMPARE(run.final_text(), kError + QStringLiteral("Host key for %1 has changed").arg(server.host));
    QCOMPARE(read_all(path), stored);
}

void TestMassSshWorker::wrong_password()
{
    REQUIRE_SSHD();
    // Prefixing the real password guarantees it is wrong.
    const QString bad = QStringLiteral("wrong-") + server.password;
    auto* w = new MassSshWorker(42, QStringLiteral("pc"), server.host, server.user, bad, QStringLiteral("echo hi"),
                                false, {}, false, 10);
    Run run = run_checked(w);
    QCOMPARE(run.statuses(), (QStringList{QStringLiteral("Подключение..."), kFail}));
    QCOMPARE(run.final_text(), kError + QStringLiteral("Authentication failed"));
}

void TestMassSshWorker::stop_all_cuts_running_and_spares_later_workers()
{
    REQUIRE_SSHD();
    MassSshWorker* endless = worker(QStringLiteral("while :; do echo tick; sleep 0.2; done"), false, {}, false, 30);
    MassSshWorker* queued = worker(QStringLiteral("echo never"));
    Recorder recorder;
    recorder.attach(endless->signals);
    recorder.attach(queued->signals);
    QThreadPool pool;
    // A single thread keeps the second worker queued behind the endless one.
    pool.setMaxThreadCount(1);
    pool.start(endless);
    pool.start(queued);
    QElapsedTimer clock;
    clock.start();
    // Waits for a live line so the endless worker is surely running when stop_all is called.
    while (recorder.events.isEmpty() || recorder.events.last().kind != Event::Live) {
        QVERIFY(clock.elapsed() < 20000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    clock.restart();
    // stop_all must end the running worker and the queued one, both with the error prefix, within
    // 2 s.
    MassSshWorker::stop_all();
    QVERIFY(pool.waitForDone(3000));
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCoreApplication::processEvents();
    QCOMPARE(recorder.finished_count, 2);
    for (const Event& e : recorder.events)
        if (e.kind == Event::Finished)
            QVERIFY2(e.text.startsWith(kError), qPrintable(e.text));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Workers made after the stop run as usual.
    Run later = run_checked(worker(QStringLiteral("echo fine")));
    QCOMPARE(later.final_text(), QStringLiteral("fine"));
}

KESTRUNE_TEST_MAIN(TestMassSshWorker)
#include "test_mass_ssh_worker.moc"
