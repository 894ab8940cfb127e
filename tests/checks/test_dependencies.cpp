// Parents, their assignment along links, and how outages become notices.
// Nodes are single letters here; tables write parents as "B>A" (B depends
// on A) and links as "A-B".

#include "support/test_main.h"

#include "checks/dependency_map.h"
#include "checks/outage_grouper.h"

#include <QTest>
#include <algorithm>

namespace {

// A node here is its letter's UTF-16 code, so 'A' becomes 65; letter() turns it back. Sorting
// NodeRef values therefore sorts the letters alphabetically.
NodeRef ref(QChar letter)
{
    return NodeRef(letter.unicode());
}

NodeRef ref(const QString& letter)
{
    return ref(letter.at(0));
}

QString letter(NodeRef n)
{
    return QString(QChar(char16_t(n)));
}

// Reads "B>A" as node B with parent A. Only the first and third characters count, so nodes must be
// single letters. Parents are set in table order through set_parent, so a table that forms a cycle
// would throw here.
DependencyMap parents_from(const QString& text)
{
    DependencyMap deps;
    for (const QString& pair : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        deps.set_parent(ref(pair.at(0)), ref(pair.at(2)));
    return deps;
}

// Sorted so that comparisons do not depend on the order in which the map yields its parents.
QString parents_text(const DependencyMap& deps)
{
    QStringList out;
    for (auto it = deps.parents().cbegin(); it != deps.parents().cend(); ++it)
        out << letter(it.key()) + QLatin1Char('>') + letter(it.value());
    std::sort(out.begin(), out.end());
    return out.join(QLatin1Char(' '));
}

std::vector<std::pair<NodeRef, NodeRef>> links_from(const QString& text)
{
    std::vector<std::pair<NodeRef, NodeRef>> out;
    for (const QString& pair : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out.emplace_back(ref(pair.at(0)), ref(pair.at(2)));
    return out;
}

// The cycle test passes false because the order of its chain is part of what it checks.
QString letters(std::vector<NodeRef> nodes, bool sorted = true)
{
    if (sorted)
        std::sort(nodes.begin(), nodes.end());
    QStringList out;
    for (const NodeRef n : nodes)
        out << letter(n);
    return out.join(QLatin1Char(' '));
}

}  // namespace

class TestDependencies : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cycles_refused_data();
    void cycles_refused();
    void cycle_message_names_the_circle();
    void parents_by_links_data();
    void parents_by_links();
    void down_cause_data();
    void down_cause();
    void outage_notices_data();
    void outage_notices();
    void tray_tooltip_counts();
};

void TestDependencies::cycles_refused_data()
{
    QTest::addColumn<QString>("parents");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("chain");  // empty: accepted

    // The chain starts and ends at the node being given a parent and follows parents in between.
    // For example, with D>C>B>A, giving A the parent D yields A D C B A. An empty chain means the
    // change is accepted.
    QTest::newRow("itself") << "" << "A" << "A" << "A A";
    QTest::newRow("its child") << "B>A" << "A" << "B" << "A B A";
    QTest::newRow("a descendant far down") << "B>A C>B D>C" << "A" << "D" << "A D C B A";
    QTest::newRow("a sibling") << "B>A C>A" << "B" << "C" << "";
    QTest::newRow("another parent") << "B>A" << "B" << "C" << "";
    QTest::newRow("another tree") << "B>A D>C" << "A" << "D" << "";
}

void TestDependencies::cycles_refused()
{
    QFETCH(QString, parents);
    QFETCH(QString, node);
    QFETCH(QString, parent);
    QFETCH(QString, chain);
    DependencyMap deps = parents_from(parents);
    const QString before = parents_text(deps);
    try {
        deps.set_parent(ref(node), ref(parent));
        QVERIFY2(chain.isEmpty(), "a cycle was accepted");
        QCOMPARE(deps.parent(ref(node)), std::optional<NodeRef>(ref(parent)));
    } catch (const DependencyCycle& e) {
        QCOMPARE(letters(e.chain(), false), chain);
        // A refused change must leave every existing parent as it was.
        QCOMPARE(parents_text(deps), before);
    }
}

void TestDependencies::cycle_message_names_the_circle()
{
    const auto name = [](NodeRef n) { return QStringLiteral("узел ") + letter(n); };
    // A chain of two distinct nodes names both nodes and the circle in «» quotes. A chain from a
    // node back to itself gives a fixed sentence with no names.
    QCOMPARE(cycle_message({ref(u'A'), ref(u'B'), ref(u'A')}, name),
             QStringLiteral("«узел A» не может зависеть от «узел B»: получился бы круг «узел A» → «узел B» → «узел A»."));
    QCOMPARE(cycle_message({ref(u'A'), ref(u'A')}, name), QStringLiteral("Узел не может зависеть от самого себя."));
}

void TestDependencies::parents_by_links_data()
{
    QTest::addColumn<QString>("links");
    QTest::addColumn<QString>("parents");
    QTest::addColumn<QString>("root");
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("kept");
    QTest::addColumn<QString>("refused");

    // Links have no direction, and parents are assigned outward from the root along shortest
    // paths. With A-B B-C C-D D-A, D gets A (one link away) rather than C. When D is two links
    // away through both B and C, it takes the smaller, B, whatever the link order. A differing
    // existing parent is kept and listed in `kept` unless `replace` is set. A change that would
    // close a cycle, even through an unlinked node such as Z, is listed in `refused`.
    QTest::newRow("chain") << "A-R R-B" << "" << "A" << false << "B>R R>A" << "" << "";
    QTest::newRow("tie to the smallest") << "A-B A-C B-D C-D" << "" << "A" << false << "B>A C>A D>B" << "" << "";
    QTest::newRow("tie whatever the link order") << "D-C C-A D-B B-A" << "" << "A" << false << "B>A C>A D>B" << "" << "";
    QTest::newRow("shortest path, not the first link") << "A-B B-C C-D D-A" << "" << "A" << false << "B>A C>B D>A"
                                                       << "" << "";
    QTest::newRow("nodes not joined stay as they are") << "A-B C-D" << "" << "A" << false << "B>A" << "" << "";
    QTest::newRow("own parent kept") << "A-B B-C" << "C>A" << "A" << false << "B>A C>A" << "C" << "";
    QTest::newRow("own parent replaced") << "A-B B-C" << "C>A" << "A" << true << "B>A C>B" << "" << "";
    QTest::newRow("same parent already") << "A-B" << "B>A" << "A" << false << "B>A" << "" << "";
    QTest::newRow("root's parent among them kept: a cycle refused") << "A-B" << "A>B" << "A" << false << "A>B" << ""
                                                                    << "B";
    QTest::newRow("root's parent among them replaced") << "A-B" << "A>B" << "A" << true << "B>A" << "" << "";
    QTest::newRow("root's parent elsewhere stays") << "A-B" << "A>Z" << "A" << true << "A>Z B>A" << "" << "";
    QTest::newRow("a cycle through a node not joined") << "A-B" << "A>Z Z>B" << "A" << true << "A>Z Z>B" << ""
                                                       << "B";
}

void TestDependencies::parents_by_links()
{
    QFETCH(QString, links);
    QFETCH(QString, parents);
    QFETCH(QString, root);
    QFETCH(bool, replace);
    QFETCH(QString, after);
    QFETCH(QString, kept);
    QFETCH(QString, refused);

    DependencyMap deps = parents_from(parents);
    const LinkAssignment plan = assign_parents_by_links(deps, ref(root), links_from(links), replace);
    QCOMPARE(letters(plan.kept), kept);
    QCOMPARE(letters(plan.refused), refused);
    apply_parent_changes(deps, plan.changes);
    QCOMPARE(parents_text(deps), after);
    // One undo step takes it all back.
    apply_parent_changes(deps, plan.changes, false);
    QCOMPARE(parents_text(deps), parents_text(parents_from(parents)));
}

void TestDependencies::down_cause_data()
{
    QTest::addColumn<QString>("parents");
    QTest::addColumn<QString>("down");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("cause");  // "-" for none

    // The cause is the topmost down ancestor, not the nearest: with C>B>A and all three down it is
    // A. An up parent is passed over on the way up. The node's own state does not decide anything,
    // and a node with no down ancestor has no cause.
    QTest::newRow("parent down") << "B>A" << "A B" << "B" << "A";
    QTest::newRow("grandparent down, parent up") << "C>B B>A" << "A C" << "C" << "A";
    QTest::newRow("the topmost of several") << "C>B B>A" << "A B C" << "C" << "A";
    QTest::newRow("nothing above down") << "C>B B>A" << "C" << "C" << "-";
    QTest::newRow("no parent") << "" << "A" << "A" << "-";
}

void TestDependencies::down_cause()
{
    QFETCH(QString, parents);
    QFETCH(QString, down);
    QFETCH(QString, node);
    QFETCH(QString, cause);
    const DependencyMap deps = parents_from(parents);
    const QStringList down_list = down.split(QLatin1Char(' '));
    const auto got = deps.down_cause(ref(node), [&](NodeRef n) { return down_list.contains(letter(n)); });
    QCOMPARE(got ? letter(*got) : QStringLiteral("-"), cause);
}

// Each step "T what ...", T in seconds:
//   T up A B / T down A      node states
//   T check ID NODE STATE DETAIL...   a check titled "web" (ok, warning, down)
//   T notice TITLE|TEXT      take_notice(T) gives this (a "/" in TEXT is a line break)
//   T none                   take_notice(T) gives nothing
//   T counts N B C W         nodes down, of them behind, checks down, warnings
void TestDependencies::outage_notices_data()
{
    QTest::addColumn<QString>("parents");
    QTest::addColumn<QStringList>("steps");

    // The rows assume a gather wait of 10 s and a behind wait of 30 s. In the first row, R falls
    // at 103 and its notice comes at 113, covering B and C behind it. A node whose parent is still
    // up waits 30 s: B falls at 10 and is told at 40. A root node waits 10 s, and a second outage
    // within that window shares the notice. A return is told 10 s after the cause comes back: 50
    // becomes 60.
    QTest::newRow("one outage, one notice")
        << "B>R C>R"
        << QStringList{"0 up R B C", "100 down B", "103 down R", "105 down C", "112 none",
                       "113 notice Узел недоступен|R недоступен; за ним недоступны ещё 2", "113 counts 3 2 0 0",
                       "200 none"};
    QTest::newRow("a node behind an up parent waits for it, then is told alone")
        << "B>R" << QStringList{"0 up R B", "10 down B", "39 none", "40 notice Узел недоступен|B недоступен"};
    QTest::newRow("a node without parent is told after the gathering")
        << "" << QStringList{"0 up A", "10 down A", "19 none", "20 notice Узел недоступен|A недоступен"};
    QTest::newRow("down and back before being told: forgotten")
        << "" << QStringList{"0 up A", "10 down A", "15 up A", "30 none", "60 none"};
    QTest::newRow("down from the start is not news") << "" << QStringList{"0 down A", "100 none", "100 counts 1 0 0 0"};
    QTest::newRow("outages at one moment share a notice")
        << "" << QStringList{"0 up A B", "10 down A", "12 down B", "20 notice 2 узла недоступны|A недоступен/B недоступен",
                             "22 none"};
    QTest::newRow("the return is told with the nodes behind")
        << "B>R"
        << QStringList{"0 up R B", "10 down R B", "20 notice Узел недоступен|R недоступен; за ним недоступны ещё 1",
                       "50 up R", "52 up B", "59 none",
                       "60 notice Узел снова доступен|R снова доступен; с ним снова доступны ещё 1"};
    // B is still down when R's return is told at 60, so it is later told alone, at 90.
    QTest::newRow("a node still down when its cause is back becomes an outage of its own")
        << "B>R"
        << QStringList{"0 up R B", "10 down R B", "20 notice Узел недоступен|R недоступен; за ним недоступны ещё 1",
                       "50 up R", "60 notice Узел снова доступен|R снова доступен", "89 none",
                       "90 notice Узел недоступен|B недоступен"};
    QTest::newRow("down again before the return was told: nothing")
        << "" << QStringList{"0 up A", "10 down A", "20 notice Узел недоступен|A недоступен", "30 up A", "35 down A",
                             "60 none"};
    QTest::newRow("a later node behind a told outage joins it silently")
        << "B>R" << QStringList{"0 up R B", "10 down R", "20 notice Узел недоступен|R недоступен", "25 down B", "100 none",
                                "100 counts 2 1 0 0"};
    QTest::newRow("an outage told alone becomes part of its cause's")
        << "B>R"
        << QStringList{"0 up R B", "10 down B", "40 notice Узел недоступен|B недоступен", "45 down R",
                       "55 notice Узел недоступен|R недоступен; за ним недоступны ещё 1", "70 up R B",
                       "80 notice Узел снова доступен|R снова доступен; с ним снова доступны ещё 1", "200 none"};
    QTest::newRow("a check down on an up node")
        << "" << QStringList{"0 up A", "0 check 1 A ok", "10 check 1 A down HTTP 503", "19 none",
                             "20 notice Проверка службы не проходит|A: web — HTTP 503", "20 counts 0 0 1 0",
                             "30 check 1 A ok", "40 notice Служба снова в норме|A: web — снова в норме"};
    QTest::newRow("a check of a down node is part of the node's outage")
        << "" << QStringList{"0 up A", "0 check 1 A ok", "10 down A", "10 check 1 A down соединение отвергнуто",
                             "20 notice Узел недоступен|A недоступен", "20 counts 1 0 0 0", "60 none"};
    QTest::newRow("a check's first state is not news")
        << "" << QStringList{"0 up A", "0 check 1 A down HTTP 503", "0 check 2 A warning сертификат истекает через 5 дн.",
                             "60 none", "60 counts 0 0 1 1"};
    QTest::newRow("a node and a certificate at one moment")
        << "" << QStringList{"0 up A B", "0 check 1 B ok", "10 down A", "11 check 1 B warning сертификат истекает через 5 дн.",
                             "20 notice 1 узел недоступен, 1 предупреждение|A недоступен/B: web — сертификат истекает через 5 дн."};
}

void TestDependencies::outage_notices()
{
    QFETCH(QString, parents);
    QFETCH(QStringList, steps);
    const DependencyMap deps = parents_from(parents);
    OutageGrouper g(deps);
    g.gather_ms = 10000;
    g.behind_wait_ms = 30000;
    for (const QString& step : steps) {
        // Step times are seconds, possibly fractional, converted to the milliseconds the grouper
        // works in.
        const qint64 t = qint64(step.section(QLatin1Char(' '), 0, 0).toDouble() * 1000);
        const QString what = step.section(QLatin1Char(' '), 1, 1);
        const QString rest = step.section(QLatin1Char(' '), 2);
        const QStringList args = rest.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (what == QLatin1String("up") || what == QLatin1String("down")) {
            for (const QString& n : args) {
                // set_node gives each node its letter as a name, which is how the letters appear
                // in the expected notice texts.
                g.set_node(ref(n), n);
                g.node_state(ref(n), what == QLatin1String("down"), t);
            }
        } else if (what == QLatin1String("check")) {
            static const QHash<QString, CheckState> states{{QStringLiteral("ok"), CheckState::Ok},
                                                           {QStringLiteral("warning"), CheckState::Warning},
                                                           {QStringLiteral("down"), CheckState::Down}};
            // The check is given its id, its node, the fixed title "web", its state and, as
            // detail, all remaining words joined with spaces.
            g.check_state(args[0].toULongLong(), ref(args[1]), QStringLiteral("web"), states.value(args[2]),
                          QStringList(args.mid(3)).join(QLatin1Char(' ')), t);
        } else if (what == QLatin1String("notice")) {
            const auto n = g.take_notice(t);
            QVERIFY2(n, qPrintable(step));
            QCOMPARE(n->title + QLatin1Char('|') + n->text, QString(rest).replace(QLatin1Char('/'), QLatin1Char('\n')));
            // After a notice is taken, the next time the grouper wants to be asked must be absent
            // or in the future.
            QVERIFY2(!g.next_time() || *g.next_time() > t, "a notice is left waiting for a time gone by");
        } else if (what == QLatin1String("none")) {
            const auto n = g.take_notice(t);
            QVERIFY2(!n, qPrintable(step + QStringLiteral(": ") + (n ? n->text : QString())));
        } else if (what == QLatin1String("counts")) {
            const DownCounts c = g.counts();
            QCOMPARE(QStringLiteral("%1 %2 %3 %4").arg(c.nodes_down).arg(c.nodes_behind).arg(c.checks_down).arg(c.checks_warning),
                     rest);
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
    }
}

// All four nodes are up at 0. A check goes down on D and one on B, both as first states. R, B and
// C then fall at 1000. The tooltip counts three nodes down, two of them behind R. It counts one
// failing check: D's, because B's check now belongs to B's own outage.
void TestDependencies::tray_tooltip_counts()
{
    const DependencyMap deps = parents_from(QStringLiteral("B>R C>R"));
    OutageGrouper g(deps);
    QCOMPARE(g.tray_tooltip(), QStringLiteral("Kestrune: всё доступно"));
    for (const QChar n : {u'R', u'B', u'C', u'D'})
        g.node_state(ref(n), false, 0);
    g.check_state(1, ref(u'D'), QStringLiteral("web"), CheckState::Down, QStringLiteral("HTTP 503"), 0);
    g.check_state(2, ref(u'B'), QStringLiteral("db"), CheckState::Down, QStringLiteral("нет ответа за 3 с"), 0);
    for (const QChar n : {u'R', u'B', u'C'})
        g.node_state(ref(n), true, 1000);
    QCOMPARE(g.tray_tooltip(),
             QStringLiteral("Kestrune\nНедоступно узлов: 3, из них из-за других: 2\nНе проходят проверки: 1"));
    QCOMPARE(g.cause_of(ref(u'C')), std::optional<NodeRef>(ref(u'R')));
    QCOMPARE(g.cause_of(ref(u'R')), std::nullopt);
    QCOMPARE(behind_text(QStringLiteral("R")), QStringLiteral("недоступен из-за R"));
}

KESTRUNE_TEST_MAIN(TestDependencies)

#include "test_dependencies.moc"
