/*
 * Checks that install_qt_translations loads Qt's Russian catalogue into the running application.
 * Once it is loaded, the standard buttons of both QDialogButtonBox and QMessageBox read in
 * Russian. initTestCase installs the catalogue once, and each data row then checks one button in
 * both widgets.
 */
#include "app/qt_translations.h"
#include "support/test_main.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

// Qt's own standard buttons read Russian once its catalogue is loaded.
class TestQtTranslations : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // A failure here stops the whole test case, because every row below depends on the
        // catalogue being installed.
        QVERIFY2(install_qt_translations(*qApp), "qtbase_ru.qm not found: install qt6-translations-l10n");
    }

    void standard_buttons_are_russian_data()
    {
        // The button is stored as a plain int so the same value can be cast to both
        // QDialogButtonBox::StandardButton and QMessageBox::StandardButton, whose standard values
        // match.
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("text");
        QTest::newRow("Yes") << int(QDialogButtonBox::Yes) << QStringLiteral("Да");
        QTest::newRow("No") << int(QDialogButtonBox::No) << QStringLiteral("Нет");
        QTest::newRow("Close") << int(QDialogButtonBox::Close) << QStringLiteral("Закрыть");
        QTest::newRow("Cancel") << int(QDialogButtonBox::Cancel) << QStringLiteral("Отмена");
    }
    void standard_buttons_are_russian()
    {
        QFETCH(int, button);
        QFETCH(QString, text);
        QDialogButtonBox box{QDialogButtonBox::StandardButtons(button)};
        // Mnemonic ampersands are stripped before comparing, so a label such as "&Да" still equals
        // "Да".
        QCOMPARE(box.button(QDialogButtonBox::StandardButton(button))->text().remove(QLatin1Char('&')), text);

        // The question boxes the program asks through.
        QMessageBox question(QMessageBox::Question, QStringLiteral("Вопрос"), QStringLiteral("Текст"),
                             QMessageBox::StandardButton(button));
        QCOMPARE(question.button(QMessageBox::StandardButton(button))->text().remove(QLatin1Char('&')), text);
    }
};

KESTRUNE_TEST_MAIN(TestQtTranslations)
#include "test_qt_translations.moc"
