/*
 * Tests the map node code: default icon files written under a temporary storage base, the ping
 * status of ComputerNode, its renderer when an icon file is missing, its repaint after an edit,
 * its bounds around a long label, and its response to mouse presses when movement is locked.
 * Before each test function, init points storage at base_ and writes any missing default icons.
 * The full-disk test runs this same binary again as a child process inside a private mount
 * namespace, runs only that one function there, and reads the child's output to judge it.
 */
#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "support/test_main.h"
#include "workspace/workspace_fixture.h"

#include <QGraphicsScene>
#include <QProcess>
#include <QStandardPaths>
#include <QGraphicsView>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <stdexcept>
#include <unistd.h>

class TestMapNode : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void default_icons_byte_for_byte();
    void user_icons_kept_and_missing_ones_rewritten();
    void icon_write_failure_leaves_no_cut_icon();
    void state_machine_data();
    void state_machine();
    void missing_icon_keeps_previous_renderer();
    void accepted_edit_repaints_at_once();
    void bounds_cover_long_label();
    void locked_node_ignores_left_press();

private:
    // base_ lives as long as the test object, so every test function shares one storage folder;
    // icons a test deletes come back through init before the next test.
    QTemporaryDir base_;
};

// Runs before each test function; set_storage_base must come first so ensure_default_icons writes
// under base_.
void TestMapNode::init()
{
    set_storage_base(base_.path());
    ensure_default_icons();
}

void TestMapNode::default_icons_byte_for_byte()
{
    const QDir data(storage_paths().data_dir);
    // 24 is the full set of default icons, and the full-disk test also uses it as the count no
    // partial write may reach.
    QCOMPARE(data.entryList({QStringLiteral("*.svg")}, QDir::Files).size(), 24);
    QVERIFY(QFileInfo(storage_paths().global_scripts_dir).isDir());
    QCOMPARE(Workspace::read(data.filePath(QStringLiteral("pc_red.svg"))),
             QByteArray("<svg width=\"40\" height=\"40\" xmlns=\"http://www.w3.org/2000/svg\"><rect x=\"2\" y=\"10\" width=\"36\" height=\"20\" rx=\"3\" fill=\"#e74c3c\" stroke=\"#fff\" stroke-width=\"2\"/><text x=\"20\" y=\"24\" font-family=\"Arial\" font-size=\"10\" font-weight=\"bold\" fill=\"#fff\" text-anchor=\"middle\">PC</text></svg>"));
    QCOMPARE(Workspace::read(data.filePath(QStringLiteral("generic_yellow.svg"))),
             QByteArray("<svg width=\"40\" height=\"40\" xmlns=\"http://www.w3.org/2000/svg\"><circle cx=\"20\" cy=\"20\" r=\"18\" fill=\"#f1c40f\" stroke=\"#fff\" stroke-width=\"2\"/></svg>"));
    QVERIFY(Workspace::read(data.filePath(QStringLiteral("switch_black.svg"))).contains("fill=\"#2c3e50\""));
    QVERIFY(Workspace::read(data.filePath(QStringLiteral("server_green.svg"))).contains(">SERVER</text>"));
    // Matching bytes is not enough: every written file must also parse as valid SVG.
    for (const QString& file : data.entryList({QStringLiteral("*.svg")}))
        QVERIFY2(QSvgRenderer(data.filePath(file)).isValid(), qPrintable(file));
}

void TestMapNode::user_icons_kept_and_missing_ones_rewritten()
{
    const QDir data(storage_paths().data_dir);
    const QString edited = data.filePath(QStringLiteral("hub_green.svg"));
    const QString removed = data.filePath(QStringLiteral("router_red.svg"));
    // Read before deleting, so the rewritten file can be compared with the exact bytes first
    // written.
    const QByteArray original = Workspace::read(removed);
    {
        QFile f(edited);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Closing the scope closes the QFile, so its bytes reach the disk before
        // ensure_default_icons looks at the folder.
        f.write("<svg/>");
    }
    QVERIFY(QFile::remove(removed));
    ensure_default_icons();
    QCOMPARE(Workspace::read(edited), QByteArray("<svg/>"));
    QCOMPARE(Workspace::read(removed), original);
}

// A full disk: the child runs in a private mount namespace with a tmpfs of
// three pages over the folder named by the variable.
void TestMapNode::icon_write_failure_leaves_no_cut_icon()
{
    // A set variable means this is the child, already inside the small tmpfs; an unset variable
    // means this is the parent, which only starts the child.
    const QString full = qEnvironmentVariable("KESTRUNE_FULL_DIR");
    if (!full.isEmpty()) {
        set_storage_base(full);
        // Running out of space must end in std::runtime_error, not a normal return.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ensure_default_icons());
        const QDir data(storage_paths().data_dir);
        // Hidden files are listed too, so a leftover temporary file also fails the name check
        // below.
        const QStringList files = data.entryList(QDir::Files | QDir::Hidden);
        // Some icons fit and some don't: at least one file, fewer than 24.
        QVERIFY(!files.isEmpty() && files.size() < 24);
        for (const QString& file : files) {
            // The name is split at its first underscore, e.g. "pc_red.svg" gives model "pc" and
            // colour "red", and each file left must hold that icon's full markup, so no file is
            // cut short.
            const QString stem = file.chopped(4);
            const qsizetype cut = stem.indexOf(QLatin1Char('_'));
            QVERIFY2(file.endsWith(QLatin1String(".svg")) && cut > 0, qPrintable(file));
            QCOMPARE(Workspace::read(data.filePath(file)), default_icon_markup(stem.left(cut), stem.mid(cut + 1)).toUtf8());
        }
        return;
    }
    // Mounting a tmpfs in a new mount namespace needs root and the unshare tool; otherwise the
    // test skips.
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("needs root and unshare(1) for a private mount namespace");
    QTemporaryDir mount_point;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRUNE_FULL_DIR"), mount_point.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The sh script gets the mount point as $1 and this binary as $2 (the lone "sh" fills $0),
    // mounts the tmpfs over the mount point, then execs the binary with just this test function,
    // so the mount exists only for the child.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                 QStringLiteral("-c"),
                 QStringLiteral("mount -t tmpfs -o size=12k tmpfs \"$1\" && exec \"$2\" icon_write_failure_leaves_no_cut_icon"),
                 QStringLiteral("sh"), mount_point.path(), QCoreApplication::applicationFilePath()});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    // Exit code 0 alone would also fit a run that passed nothing; the PASS line shows this
    // function ran and passed in the child.
    QVERIFY2(output.contains("PASS   : TestMapNode::icon_write_failure_leaves_no_cut_icon"), output.constData());
}

void TestMapNode::state_machine_data()
{
    QTest::addColumn<bool>("track");
    QTest::addColumn<bool>("pause");
    QTest::addColumn<QString>("start");     // status before the event ("" = as constructed)
    QTest::addColumn<QString>("event");     // "none", "resume" or "ping s/t[/dns]"
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("dns");

    // e.g. "1 of 3 yellow" starts green and a partial reply turns it yellow; "0 of 0 green" shows
    // that zero of zero counts as green.
    QTest::newRow("tracked starts yellow") << true << false << "" << "none" << "yellow" << false;
    QTest::newRow("untracked starts black") << false << false << "" << "none" << "black" << false;
    QTest::newRow("pause turns black") << true << true << "" << "none" << "black" << false;
    QTest::newRow("resume turns yellow") << true << true << "" << "resume" << "yellow" << false;
    QTest::newRow("3 of 3 green") << true << false << "" << "ping 3/3" << "green" << false;
    QTest::newRow("0 of 3 red") << true << false << "" << "ping 0/3" << "red" << false;
    QTest::newRow("1 of 3 yellow") << true << false << "green" << "ping 1/3" << "yellow" << false;
    QTest::newRow("0 of 0 green") << true << false << "" << "ping 0/0" << "green" << false;
    QTest::newRow("dns error red") << true << false << "" << "ping 0/3/dns" << "red" << true;
    QTest::newRow("result while paused ignored") << true << true << "" << "ping 3/3" << "black" << false;
    QTest::newRow("result untracked ignored") << false << false << "" << "ping 3/3" << "black" << false;
}

void TestMapNode::state_machine()
{
    QFETCH(bool, track);
    QFETCH(bool, pause);
    QFETCH(QString, start);
    QFETCH(QString, event);
    QFETCH(QString, status);
    QFETCH(bool, dns);

    ComputerNode node(0, 0, QStringLiteral("n"), QStringLiteral("h"), QString(), QStringLiteral("Switch"), track, 10, 3);
    QCOMPARE(node.toolTip(), QString());
    // A start status is reached through a real result: 1 of 1 for "green", otherwise 0 of 2.
    if (!start.isEmpty())
        node.on_ping_result(&node, start == QLatin1String("green") ? 1 : 0, start == QLatin1String("green") ? 1 : 2, false);
    // A dns error first, so every row also shows that a later state clears it.
    if (!dns && event.startsWith(QLatin1String("ping")) && !pause && track)
        node.on_ping_result(&node, 0, 3, true);
    // Pausing comes after these warm-up results, so they were applied while tracking was active.
    node.set_global_pause(pause);

    QSignalSpy spy(node.signals, &NodeSignals::status_changed);
    // Marks a ping in flight; after a ping event the flag must be cleared, even in the rows where
    // the result itself is ignored.
    node.is_pinging = true;
    if (event == QLatin1String("resume")) {
        node.set_global_pause(false);
    } else if (event.startsWith(QLatin1String("ping"))) {
        // "ping 0/3/dns" becomes "0/3/dns", then ["0", "3", "dns"]: counts 0 and 3, and the dns
        // flag is set because a third part exists.
        const QStringList parts = event.mid(5).split(QLatin1Char('/'));
        node.on_ping_result(&node, parts[0].toInt(), parts[1].toInt(), parts.size() > 2);
        QVERIFY(!node.is_pinging);
    }
    QCOMPARE(node.status, status);
    QCOMPARE(node.dns_error, dns);
    // The tooltip holds the dns error text only while dns_error is set, and is empty otherwise.
    QCOMPARE(node.toolTip(), dns ? QStringLiteral("Не удалось найти сервер") : QString());
    if (event.startsWith(QLatin1String("ping")) && (pause || !track))
        QCOMPARE(spy.count(), 0);  // ignored results re-pick nothing
    // Every row ends with a valid renderer, since all default icons exist.
    QVERIFY(node.renderer);
    QVERIFY(node.renderer->isValid());
}

void TestMapNode::missing_icon_keeps_previous_renderer()
{
    ComputerNode node(0, 0, QStringLiteral("n"), QStringLiteral("h"), QString(), QStringLiteral("Switch"), true, 10, 3);
    const auto yellow = node.renderer;
    QVERIFY(yellow);
    // With the red switch icon gone, the status still turns red but the yellow renderer stays
    // instead of being lost; the later green result finds its icon and replaces it.
    QFile::remove(icon_path(QStringLiteral("Switch"), QStringLiteral("red")));
    node.on_ping_result(&node, 0, 3, false);
    QCOMPARE(node.status, QStringLiteral("red"));
    QCOMPARE(node.renderer, yellow);
    node.on_ping_result(&node, 3, 3, false);
    QVERIFY(node.renderer != yellow);

    // A model with no default icon gets no renderer, yet paint still draws: the centre pixel comes
    // out gray.
    ComputerNode odd(0, 0, QStringLiteral("n"), QStringLiteral("h"), QString(), QStringLiteral("Toaster"), false, 10, 3);
    QVERIFY(!odd.renderer);
    QImage image(80, 80, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.translate(40, 40);
    odd.paint(&painter, nullptr, nullptr);
    painter.end();
    QCOMPARE(image.pixelColor(40, 40), QColor(QStringLiteral("gray")));
}

void TestMapNode::accepted_edit_repaints_at_once()
{
    ComputerNode node(0, 0, QStringLiteral("n"), QStringLiteral("h"), QString(), QStringLiteral("PC"), true, 10, 3);
    node.on_ping_result(&node, 3, 3, false);
    const auto pc_green = node.renderer;
    QSignalSpy spy(node.signals, &NodeSignals::status_changed);
    NodeData data = node.node_data();
    data.model = QStringLiteral("Server");
    data.name = QStringLiteral("a much longer name than before");
    // Changing the model keeps the status green but swaps in the new model's icon and emits
    // status_changed once; the longer name widens the bounds past 120.
    node.apply_node_data(data);
    QCOMPARE(node.status, QStringLiteral("green"));
    QVERIFY(node.renderer != pc_green);
    QCOMPARE(spy.count(), 1);
    QVERIFY(node.boundingRect().width() > 120);
}

void TestMapNode::bounds_cover_long_label()
{
    ComputerNode short_name(0, 0, QStringLiteral("a"), QStringLiteral("h"), QString(), QStringLiteral("PC"), false, 10, 3);
    // A short label gives bounds of 120 by 70 around the position, not centred on it.
    QCOMPARE(short_name.boundingRect(), QRectF(-60, -20, 120, 70));
    const QString long_text(60, QLatin1Char('W'));
    ComputerNode long_name(0, 0, long_text, QStringLiteral("h"), QString(), QStringLiteral("PC"), false, 10, 3);
    QFont font(QStringLiteral("Arial"), 9);
    font.setBold(true);
    const qreal w = QFontMetricsF(font).horizontalAdvance(long_text);
    // The bounds reach at least 4 px past each half of the label's width, measured in bold Arial
    // 9.
    QVERIFY(long_name.boundingRect().left() <= -w / 2 - 4);
    QVERIFY(long_name.boundingRect().right() >= w / 2 + 4);
}

void TestMapNode::locked_node_ignores_left_press()
{
    QGraphicsScene scene;
    QGraphicsView view(&scene);
    view.resize(400, 300);
    view.show();
    // The view must be exposed before mapFromScene gives a real viewport point for the clicks.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* node = new ComputerNode(0, 0, QStringLiteral("n"), QStringLiteral("h"), QString(), QStringLiteral("PC"), false, 10, 3);
    scene.addItem(node);
    view.centerOn(node);
    const QPoint at = view.mapFromScene(node->pos());

    // With ItemIsMovable off, neither a left click nor a right press selects the node.
    node->setFlag(QGraphicsItem::ItemIsMovable, false);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
    QVERIFY(!node->isSelected());
    QTest::mousePress(view.viewport(), Qt::RightButton, {}, at);
    QVERIFY(!node->isSelected());
    QTest::mouseRelease(view.viewport(), Qt::RightButton, {}, at);

    node->setFlag(QGraphicsItem::ItemIsMovable, true);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at);
    QVERIFY(node->isSelected());
    // Selected again explicitly, so the right-press check below starts from a known selected
    // state.
    node->setSelected(true);
    QTest::mousePress(view.viewport(), Qt::RightButton, {}, at);
    QVERIFY(node->isSelected());  // a right press changes no selection
    QTest::mouseRelease(view.viewport(), Qt::RightButton, {}, at);
}

KESTRUNE_TEST_MAIN(TestMapNode)
#include "test_map_node.moc"
