/*
 * Checks how the program reports errors. ErrorDialog shows its text as plain characters in a
 * read-only editor. Its copy button puts the whole text on the clipboard and shows a confirmation
 * label for about two seconds. An exception thrown from a slot ends up as a single error prompt
 * that names the exception type, its message and a traceback, and the same widget and the event
 * loop keep working afterwards. Prompts raised while a ScriptedPrompts object exists are read back
 * from that object instead of being shown.
 */
#include "app/error_dialog.h"
#include "app/failure_hook.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <stdexcept>

class TestErrorReporting : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void copy_puts_whole_text_and_resets_after_two_seconds();
    void markup_is_shown_literally();
    void throwing_slot_reaches_hook_and_loop_goes_on();
};

void TestErrorReporting::copy_puts_whole_text_and_resets_after_two_seconds()
{
    ErrorDialog dialog(QStringLiteral("T"), QStringLiteral("line 1\nline 2"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("T"));
    QCOMPARE(dialog.btn_copy->text(), QStringLiteral("📋 Скопировать ошибку"));
    dialog.btn_copy->click();
    // The clipboard must hold the text exactly, with the newline between the two lines kept.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line 1\nline 2"));
    QCOMPARE(dialog.btn_copy->text(), QStringLiteral("✅ Скопировано!"));
    // This is a halfway check at 1.5 s: the label must still show the confirmation, so it may not
    // reset too early. The QTRY that follows allows up to 2 s more, so any reset between 1.5 s and
    // about 3.5 s passes.
    QTest::qWait(1500);
    QCOMPARE(dialog.btn_copy->text(), QStringLiteral("✅ Скопировано!"));
    QTRY_COMPARE_WITH_TIMEOUT(dialog.btn_copy->text(), QStringLiteral("📋 Скопировать ошибку"), 2000);
}

void TestErrorReporting::markup_is_shown_literally()
{
    ErrorDialog dialog(QStringLiteral("T"), QStringLiteral("<b>bold</b> & <i>"));
    // Tags and the ampersand come back unchanged from toPlainText, so the text was set as plain
    // text and not rendered as rich text.
    QCOMPARE(dialog.text_edit->toPlainText(), QStringLiteral("<b>bold</b> & <i>"));
    QVERIFY(dialog.text_edit->isReadOnly());
}

void TestErrorReporting::throwing_slot_reaches_hook_and_loop_goes_on()
{
    ScriptedPrompts prompts;
    QPushButton button;
    int clicks = 0;
    // Only the first click throws, so the second click shows whether the button still delivers
    // clicks after the exception.
    QObject::connect(&button, &QPushButton::clicked, [&] {
        ++clicks;
        if (clicks == 1)
            throw std::runtime_error("disk on fire");
    });
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(prompts.count(Prompt::Kind::Error), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Критический сбой программы"));
    QVERIFY(prompts.last().text.contains(QStringLiteral("std::runtime_error: disk on fire")));
    // On failure, QVERIFY2 prints the whole reported text, so a missing traceback can be seen
    // directly.
    QVERIFY2(prompts.last().text.contains(QStringLiteral("Traceback")), qPrintable(prompts.last().text));

    // The same widget and the event loop keep working.
    QTest::mouseClick(&button, Qt::LeftButton);
    QCOMPARE(clicks, 2);
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    QTRY_VERIFY(fired);
    // The count is still one: neither the second click nor the timer raised another error prompt.
    QCOMPARE(prompts.count(Prompt::Kind::Error), 1);
}

KESTRUNE_TEST_MAIN(TestErrorReporting)
#include "test_error_reporting.moc"
