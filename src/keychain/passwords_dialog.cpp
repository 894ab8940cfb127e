/*
 * Shows the vault's credential rules as a four-column table, edited through the protocol and
 * password delegates, and on save writes the table back as a new document. Button handlers run
 * through guarded. table_rules serves both saving and the address probe, which resolves a target
 * to IPv4, asks matching_rule_indices for each protocol the delegate lists and highlights the
 * first matching row. Any later cell edit clears that highlight and the probe text.
 */
#include "keychain/passwords_dialog.h"

#include "app/error_dialog.h"
#include "app/guarded.h"
#include "app/prompts.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "keychain/password_delegate.h"
#include "keychain/protocol_delegate.h"
#include "common/ipv4.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSignalBlocker>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QPushButton* make_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    // Enter while editing the table must not press a button (and change the
    // master password or save half-typed rows).
    button->setAutoDefault(false);
    return button;
}

// Cells never edited have no item (add_row creates only the protocol cell), so `missing` stands in
// for a null item.
QString cell_text(const QTableWidget* table, int row, int column, const QString& missing)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : missing;
}

// Json string values take std::string; the QString goes in as its UTF-8 bytes.
std::string utf8(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

PasswordsDialog::PasswordsDialog(Keychain* keychain_, QWidget* parent) : QDialog(parent), keychain(keychain_)
{
    setWindowTitle(QStringLiteral("Менеджер паролей"));
    resize(500, 300);
    setModal(true);

    auto* layout = new QVBoxLayout(this);
    table = new QTableWidget(0, 4, this);
    table->setHorizontalHeaderLabels({QStringLiteral("IP / Подсеть"), QStringLiteral("Протокол"),
                                      QStringLiteral("Пользователь"), QStringLiteral("Пароль")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Both delegates are children of the table and are deleted with it; the protocol delegate also
    // supplies the list the probe walks.
    protocol_delegate = new ProtocolDelegate(table);
    table->setItemDelegateForColumn(ColProtocol, protocol_delegate);
    password_delegate = new PasswordDelegate(table);
    table->setItemDelegateForColumn(ColPassword, password_delegate);
    layout->addWidget(table);
    probe_label = new QLabel(this);
    // Plain text, so a typed host name is never read as markup.
    probe_label->setTextFormat(Qt::PlainText);
    probe_label->setWordWrap(true);
    probe_label->hide();
    layout->addWidget(probe_label);
    // The highlight answers one check; an edit of the rules makes it stale.
    connect(table, &QTableWidget::itemChanged, this, [this] { clear_probe(); });

    auto* buttons = new QHBoxLayout;
    btn_change_password = make_button(QStringLiteral("Сменить мастер-пароль"), this);
    connect(btn_change_password, &QPushButton::clicked, this, guarded(this, &PasswordsDialog::change_master_password));
    buttons->addWidget(btn_change_password);
    btn_check_address = make_button(QStringLiteral("Проверить адрес…"), this);
    connect(btn_check_address, &QPushButton::clicked, this, guarded(this, &PasswordsDialog::check_address));
    buttons->addWidget(btn_check_address);
    buttons->addStretch();
    btn_add = make_button(QStringLiteral("Добавить"), this);
    connect(btn_add, &QPushButton::clicked, this, guarded(this, &PasswordsDialog::add_row));
    buttons->addWidget(btn_add);
    btn_delete = make_button(QStringLiteral("Удалить"), this);
    connect(btn_delete, &QPushButton::clicked, this, guarded(this, &PasswordsDialog::delete_row));
    buttons->addWidget(btn_delete);
    btn_save = make_button(QStringLiteral("Сохранить"), this);
    connect(btn_save, &QPushButton::clicked, this, guarded(this, &PasswordsDialog::save_data));
    buttons->addWidget(btn_save);
    layout->addLayout(buttons);

    // Last, once every widget exists; an exception from reading the vault leaves the constructor.
    load_data();
}

void PasswordsDialog::load_data()
{
    // Clears earlier rows so a reload does not append to them.
    table->setRowCount(0);
    const Json rules = rules_of(keychain->load_data());
    for (const Json& rule : rules) {
        const int row = table->rowCount();
        table->insertRow(row);
        table->setItem(row, ColIp, new QTableWidgetItem(rule_text(rule, "ip")));
        // A rule without a protocol shows as SSH, the same default table_rules uses for a missing
        // cell.
        table->setItem(row, ColProtocol, new QTableWidgetItem(rule_text(rule, "protocol", QStringLiteral("SSH"))));
        table->setItem(row, ColUser, new QTableWidgetItem(rule_text(rule, "user")));
        table->setItem(row, ColPassword, new QTableWidgetItem(rule_text(rule, "password")));
    }
}

void PasswordsDialog::add_row()
{
    const int row = table->rowCount();
    table->insertRow(row);
    // Only the protocol cell gets an item; the others stay null until typed into.
    table->setItem(row, ColProtocol, new QTableWidgetItem(QStringLiteral("SSH")));
}

void PasswordsDialog::delete_row()
{
    // -1 when no row is current; nothing is asked then.
    const int row = table->currentRow();
    if (row < 0)
        return;
    const auto answer = prompts::question(this, QStringLiteral("Подтверждение"),
                                          QStringLiteral("Вы уверены, что хотите удалить эту запись?"),
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes)
        table->removeRow(row);
}

Json PasswordsDialog::table_rules(QList<int>* rows) const
{
    Json rules = Json::array();
    for (int row = 0; row < table->rowCount(); ++row) {
        // Rows whose trimmed address is empty are skipped, so rule indices and table rows can
        // differ: with addresses only in rows 0 and 2, `rules` holds two entries and `rows`
        // receives 0 and 2.
        const QString ip = cell_text(table, row, ColIp, QString()).trimmed();
        if (ip.isEmpty())
            continue;
        Json rule = Json::object();
        rule["ip"] = utf8(ip);
        // Upper-cased, so a typed "ssh" is stored as "SSH".
        rule["protocol"] = utf8(cell_text(table, row, ColProtocol, QStringLiteral("SSH")).trimmed().toUpper());
        rule["user"] = utf8(cell_text(table, row, ColUser, QString()).trimmed());
        // The password is trimmed too, so spaces at its ends are not kept.
        rule["password"] = utf8(cell_text(table, row, ColPassword, QString()).trimmed());
        rules.push_back(std::move(rule));
        if (rows)
            rows->append(row);
    }
    return rules;
}

void PasswordsDialog::save_data()
{
    try {
        // Only checks that the table's rules may replace what the vault holds.
        rules_to_change(keychain->load_data());
    } catch (const VaultFormatError& e) {
        // Only VaultFormatError is shown here, and the dialog stays open. Any other exception from
        // reading or writing goes on to guarded, and accept is then not reached.
        prompts::critical(this, QStringLiteral("Ошибка"), QString::fromUtf8(e.what()));
        return;
    }
    // Built from the table alone, with "credentials" as its only member, and it replaces the whole
    // stored document.
    Json document = Json::object();
    document["credentials"] = table_rules();
    keychain->save_data(document);
    accept();
}

void PasswordsDialog::change_master_password()
{
    const auto first = prompts::get_text(this, QStringLiteral("Смена пароля"),
                                         QStringLiteral("Введите новый мастер-пароль:"), QLineEdit::Password);
    if (!first || first->isEmpty())
        return;
    const auto second = prompts::get_text(this, QStringLiteral("Подтверждение"),
                                          QStringLiteral("Повторите новый пароль:"), QLineEdit::Password);
    // A cancelled second prompt counts the same as a mismatch.
    if (!second || *second != *first) {
        prompts::warning(this, QStringLiteral("Отмена"), QStringLiteral("Пароли не совпадают или отмена ввода."));
        return;
    }
    // change_password re-encrypts the document read from the file, so table edits not yet saved
    // are not part of it.
    if (keychain->change_password(*first))
        prompts::information(this, QStringLiteral("Успех"), QStringLiteral("Мастер-пароль успешно изменен!"));
    else
        show_error(QStringLiteral("Ошибка"), QStringLiteral("Не удалось сменить пароль. Возможно файл поврежден."),
                   this);
}

void PasswordsDialog::check_address()
{
    const auto target = prompts::get_text(this, QStringLiteral("Проверка адреса"),
                                          QStringLiteral("Адрес или имя узла:"));
    if (!target || target->trimmed().isEmpty())
        return;
    show_rule_probe(target->trimmed());
}

void PasswordsDialog::clear_probe()
{
    // Without the blocker each setData would emit itemChanged, whose handler calls clear_probe
    // again.
    const QSignalBlocker blocker(table);
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < table->columnCount(); ++column) {
            // An empty value removes the background set by show_rule_probe.
            if (QTableWidgetItem* item = table->item(row, column))
                item->setData(Qt::BackgroundRole, QVariant());
        }
    }
    probe_label->clear();
    probe_label->hide();
}

void PasswordsDialog::show_rule_probe(const QString& target)
{
    clear_probe();
    const auto resolved = resolve_ipv4(target);
    if (!resolved) {
        probe_label->setText(QStringLiteral("«%1»: не удалось определить IPv4-адрес, ни одно правило не подойдёт.")
                                 .arg(target));
        probe_label->show();
        return;
    }
    QList<int> rows;
    const Json rules = table_rules(&rows);
    QStringList lines{QStringLiteral("«%1» → %2").arg(target, *resolved)};
    // Highlighting emits itemChanged as well, and its handler would clear the highlight just set.
    const QSignalBlocker blocker(table);
    int first_row = -1;
    // One line per protocol, in the delegate's order (SSH, RDP, VNC, SNMP); a row matching several
    // protocols is highlighted once per match with the same colour.
    for (const QString& protocol : protocol_delegate->protocols) {
        // The connection and the mass run take the first rule that fits.
        const QList<int> matches = matching_rule_indices(*resolved, protocol, rules);
        if (matches.isEmpty()) {
            lines << QStringLiteral("%1: нет подходящего правила").arg(protocol);
            continue;
        }
        // `matches` holds rule indices and `rows` maps them back to table rows; the text counts
        // from 1, so table row 2 appears as "строка 3".
        const int row = rows[matches.first()];
        const Json& rule = rules[static_cast<std::size_t>(matches.first())];
        lines << QStringLiteral("%1: строка %2 — %3, пользователь «%4»")
                     .arg(protocol)
                     .arg(row + 1)
                     .arg(rule_text(rule, "ip"), rule_text(rule, "user"));
        for (int column = 0; column < table->columnCount(); ++column) {
            if (QTableWidgetItem* item = table->item(row, column))
                item->setBackground(QColor(QStringLiteral("#fff3b0")));
        }
        // Keeps the row found for the first protocol with a match, which need not be the topmost
        // highlighted row.
        if (first_row < 0)
            first_row = row;
    }
    // Every rule comes from a row with a non-empty address cell, so this item exists.
    if (first_row >= 0)
        table->scrollToItem(table->item(first_row, ColIp));
    probe_label->setText(lines.join(QLatin1Char('\n')));
    probe_label->show();
}
