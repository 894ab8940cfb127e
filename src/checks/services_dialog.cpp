/*
 * Lets the user edit service checks in one of two modes: a node's whole list of checks, or a
 * single check that will be added to each of several selected nodes. `checks_` holds the edited
 * values. Choosing a list row runs `_select`, which loads that check into the shared editor
 * through `_show`. Every editor change runs `_edited`, which reads the whole form back with
 * `_read` into `checks_[current_]` and updates the row's text. `loading_` stops that write-back
 * while `_show` fills the widgets. `accept` checks every entry before closing, and `get_checks`
 * returns `checks_` as edited.
 */
#include "checks/services_dialog.h"

#include "app/guarded.h"
#include "app/prompts.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The add menu, the type combo and the stacked pages are all built in this order. `_show` sets the
// combo index to `int(c.kind)`, while `_read` maps the index back through this array, so a kind
// survives the round trip only while this order matches the enum's values.
constexpr CheckKind kKinds[] = {CheckKind::Tcp, CheckKind::Http, CheckKind::Tls, CheckKind::Dns};

// Genitive after "для": "для 1 узла", "для 5 узлов", "для 21 узла".
QString for_nodes_text(int n)
{
    // Worked numbers: 1, 21 and 101 give "узла"; 11 and 111 fail the second test and give "узлов",
    // as do 5 and 12.
    const bool one = n % 10 == 1 && n % 100 != 11;
    return QStringLiteral("для %1 %2").arg(n).arg(one ? QStringLiteral("узла") : QStringLiteral("узлов"));
}

// Each call appends one page to the stack, so the page index is the call order. `_build_editor`
// calls it for TCP, HTTP, TLS and DNS to match `kKinds` and the combo.
QFormLayout* page_form(QStackedWidget* pages)
{
    auto* page = new QWidget(pages);
    auto* form = new QFormLayout(page);
    form->setContentsMargins(0, 0, 0, 0);
    pages->addWidget(page);
    return form;
}

}  // namespace

// Only the field that matters for the kind gets a default here: port 22 for TCP, port 443 for TLS,
// and a URL built around `kHostToken` for HTTP. Every other field keeps the `ServiceCheck`
// default.
ServiceCheck new_service_check(CheckKind kind)
{
    ServiceCheck c;
    c.kind = kind;
    switch (kind) {
    case CheckKind::Tcp:
        c.port = 22;
        break;
    case CheckKind::Http:
        c.url = QStringLiteral("http://") + QString::fromUtf16(kHostToken) + QStringLiteral("/");
        break;
    case CheckKind::Tls:
        c.port = 443;
        break;
    case CheckKind::Dns:
        break;
    }
    return c;
}

ServicesDialog::ServicesDialog(const QString& node_name, const QString& node_host, int node_interval,
                               const std::vector<ServiceCheck>& checks, QWidget* parent)
    : QDialog(parent), host_(node_host), single_node_(true), checks_(checks)
{
    setWindowTitle(QStringLiteral("Службы — %1").arg(node_name));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Проверки служб узла «%1» (%2):").arg(node_name, node_host), this));

    auto* body = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    check_list = new QListWidget(this);
    check_list->setMinimumWidth(220);
    left->addWidget(check_list);
    auto* list_buttons = new QHBoxLayout;
    add_button = new QToolButton(this);
    add_button->setText(QStringLiteral("Добавить"));
    add_button->setPopupMode(QToolButton::InstantPopup);
    auto* add_menu = new QMenu(add_button);
    for (const CheckKind kind : kKinds) {
        QAction* a = add_menu->addAction(check_kind_name(kind));
        // Each action captures its own kind, so the menu item picks what `_add` appends.
        connect(a, &QAction::triggered, this, guarded([this, kind] { _add(kind); }));
        add_actions << a;
    }
    add_button->setMenu(add_menu);
    remove_button = new QPushButton(QStringLiteral("Удалить"), this);
    connect(remove_button, &QPushButton::clicked, this, guarded([this] { _remove(); }));
    list_buttons->addWidget(add_button);
    list_buttons->addWidget(remove_button);
    list_buttons->addStretch();
    left->addLayout(list_buttons);
    body->addLayout(left);

    _build_editor(node_interval);
    body->addWidget(editor, 1);
    layout->addLayout(body);
    layout->addWidget(buttons);

    // The rows are filled in `checks_` order, so row i always shows `checks_[i]`; `_edited`,
    // `_remove` and `accept` all rely on this.
    for (const ServiceCheck& c : checks_)
        check_list->addItem(_item_text(c));
    // The slot is connected after the list is filled, so filling it does not reach `_select`.
    connect(check_list, &QListWidget::currentRowChanged, this, guarded([this](int row) { _select(row); }));
    check_list->setCurrentRow(checks_.empty() ? -1 : 0);
    // With checks present, `setCurrentRow(0)` has already fired `_select(0)`, and this call shows
    // the same check again. With no checks the row stays -1, no signal fires, and only this call
    // disables the editor and the remove button.
    _select(check_list->currentRow());
}

// `check_list`, `add_button` and `remove_button` stay null in this mode, which is why later code
// tests them. `checks_` starts as one default TCP check.
ServicesDialog::ServicesDialog(int node_count, QWidget* parent)
    : QDialog(parent), single_node_(false), checks_{new_service_check(CheckKind::Tcp)}
{
    setWindowTitle(QStringLiteral("Службы — %1").arg(for_nodes_text(node_count)));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Новая проверка %1 (%2 — адрес каждого узла):")
                                     .arg(for_nodes_text(node_count), QString::fromUtf16(kHostToken)),
                                 this));
    // Passing 0 makes the interval's special text omit the seconds, since a selection has no
    // single node interval.
    _build_editor(0);
    layout->addWidget(editor);
    layout->addWidget(buttons);
    // No list row drives `_select` here, so `current_` is set by hand; without it `_edited` would
    // store nothing into `checks_[0]`.
    current_ = 0;
    _show(checks_.front());
}

void ServicesDialog::_build_editor(int node_interval)
{
    editor = new QWidget(this);
    auto* form = new QFormLayout(editor);
    form->setContentsMargins(0, 0, 0, 0);

    kind_combo = new QComboBox(editor);
    for (const CheckKind kind : kKinds)
        kind_combo->addItem(check_kind_name(kind));
    form->addRow(QStringLiteral("Тип:"), kind_combo);

    label_edit = new QLineEdit(editor);
    label_edit->setPlaceholderText(QStringLiteral("по адресу и порту"));
    form->addRow(QStringLiteral("Название:"), label_edit);

    kind_pages = new QStackedWidget(editor);
    QFormLayout* tcp = page_form(kind_pages);
    tcp_port_spin = new QSpinBox(editor);
    tcp_port_spin->setRange(1, 65535);
    tcp->addRow(QStringLiteral("Порт:"), tcp_port_spin);

    QFormLayout* http = page_form(kind_pages);
    url_edit = new QLineEdit(editor);
    url_edit->setToolTip(QStringLiteral("%1 — адрес узла").arg(QString::fromUtf16(kHostToken)));
    http->addRow(QStringLiteral("URL:"), url_edit);
    status_edit = new QLineEdit(editor);
    status_edit->setPlaceholderText(QStringLiteral("любой 2xx или 3xx"));
    status_edit->setToolTip(QStringLiteral("Коды через запятую, диапазоны через дефис: 200, 301-302"));
    http->addRow(QStringLiteral("Ожидаемый код:"), status_edit);
    body_text_edit = new QLineEdit(editor);
    body_text_edit->setPlaceholderText(QStringLiteral("необязательно"));
    body_text_edit->setToolTip(QStringLiteral("Ищется в первых 64 КиБ ответа"));
    http->addRow(QStringLiteral("Текст в ответе:"), body_text_edit);
    http_skip_chain_check = new QCheckBox(QStringLiteral("Не проверять цепочку"), editor);
    http->addRow(QString(), http_skip_chain_check);

    QFormLayout* tls = page_form(kind_pages);
    tls_port_spin = new QSpinBox(editor);
    tls_port_spin->setRange(1, 65535);
    tls->addRow(QStringLiteral("Порт:"), tls_port_spin);
    server_name_edit = new QLineEdit(editor);
    server_name_edit->setPlaceholderText(QStringLiteral("адрес узла"));
    tls->addRow(QStringLiteral("Имя сервера:"), server_name_edit);
    warn_days_spin = new QSpinBox(editor);
    warn_days_spin->setRange(0, 3650);
    warn_days_spin->setSuffix(QStringLiteral(" дн."));
    tls->addRow(QStringLiteral("Предупреждать за:"), warn_days_spin);
    tls_skip_chain_check = new QCheckBox(QStringLiteral("Не проверять цепочку"), editor);
    tls->addRow(QString(), tls_skip_chain_check);

    QFormLayout* dns = page_form(kind_pages);
    dns_name_edit = new QLineEdit(editor);
    dns_name_edit->setPlaceholderText(QStringLiteral("адрес узла"));
    dns->addRow(QStringLiteral("Имя:"), dns_name_edit);
    expected_address_edit = new QLineEdit(editor);
    expected_address_edit->setPlaceholderText(QStringLiteral("любой"));
    dns->addRow(QStringLiteral("Ожидаемый адрес:"), expected_address_edit);
    form->addRow(kind_pages);

    interval_spin = new QSpinBox(editor);
    interval_spin->setRange(0, 86400);
    interval_spin->setSuffix(QStringLiteral(" сек"));
    // The special text appears when the value sits at its minimum, 0, so an interval of 0 reads as
    // "same as the node".
    interval_spin->setSpecialValueText(node_interval > 0 ? QStringLiteral("как у узла (%1 сек)").arg(node_interval)
                                                         : QStringLiteral("как у узла"));
    form->addRow(QStringLiteral("Интервал:"), interval_spin);
    timeout_spin = new QSpinBox(editor);
    timeout_spin->setRange(1, 60);
    timeout_spin->setSuffix(QStringLiteral(" сек"));
    form->addRow(QStringLiteral("Тайм-аут:"), timeout_spin);
    failures_spin = new QSpinBox(editor);
    failures_spin->setRange(1, 100);
    failures_spin->setToolTip(QStringLiteral("Сколько неудач подряд означают «не отвечает»"));
    form->addRow(QStringLiteral("Неудач подряд:"), failures_spin);

    // The button box is built here so that both constructors share it. `accepted` goes to the
    // overridden `accept`, which can refuse to close.
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, guarded(this, &ServicesDialog::accept));
    connect(buttons, &QDialogButtonBox::rejected, this, guarded([this] { reject(); }));

    // Changing the type switches the visible page and stores the check at once, so the list row
    // shows the new kind straight away.
    connect(kind_combo, &QComboBox::currentIndexChanged, this, guarded([this](int index) {
        kind_pages->setCurrentIndex(index);
        _edited();
    }));
    // One handler serves every field, because `_edited` always rereads the whole form rather than
    // the single widget that changed.
    const auto edited = guarded([this] { _edited(); });
    for (QLineEdit* e : {label_edit, url_edit, status_edit, body_text_edit, server_name_edit, dns_name_edit,
                         expected_address_edit})
        connect(e, &QLineEdit::textChanged, this, edited);
    for (QSpinBox* s : {tcp_port_spin, tls_port_spin, warn_days_spin, interval_spin, timeout_spin, failures_spin})
        connect(s, &QSpinBox::valueChanged, this, edited);
    for (QCheckBox* c : {http_skip_chain_check, tls_skip_chain_check})
        connect(c, &QCheckBox::toggled, this, edited);
}

QString ServicesDialog::_item_text(const ServiceCheck& check) const
{
    return QStringLiteral("%1 — %2").arg(check_kind_name(check.kind), check_title(check, host_));
}

void ServicesDialog::_show(const ServiceCheck& c)
{
    // Each setter below emits its change signal. Without this flag, the first signal would make
    // `_edited` read a half-filled form and overwrite the stored check.
    loading_ = true;
    kind_combo->setCurrentIndex(int(c.kind));
    kind_pages->setCurrentIndex(int(c.kind));
    label_edit->setText(c.label);
    // Pages that do not belong to the check's kind get defaults, so switching kind shows sensible
    // values. For example, a TLS check on 8443 shows 22 on the TCP page. A stored port of 0 also
    // shows as the default.
    tcp_port_spin->setValue(c.kind == CheckKind::Tcp && c.port > 0 ? c.port : 22);
    url_edit->setText(c.kind == CheckKind::Http ? c.url : new_service_check(CheckKind::Http).url);
    status_edit->setText(c.expected_status);
    body_text_edit->setText(c.body_text);
    // Both pages' checkboxes come from the one `verify_chain` field, and `_read` takes it only
    // from the page of the chosen kind.
    http_skip_chain_check->setChecked(!c.verify_chain);
    tls_port_spin->setValue(c.kind == CheckKind::Tls && c.port > 0 ? c.port : 443);
    server_name_edit->setText(c.server_name);
    warn_days_spin->setValue(c.warn_days);
    tls_skip_chain_check->setChecked(!c.verify_chain);
    dns_name_edit->setText(c.dns_name);
    expected_address_edit->setText(c.expected_address);
    interval_spin->setValue(c.interval);
    timeout_spin->setValue(c.timeout);
    failures_spin->setValue(c.failures);
    loading_ = false;
}

ServiceCheck ServicesDialog::_read() const
{
    ServiceCheck c;
    // The clamp keeps the index inside `kKinds`; for example, an index of -1 yields TCP.
    c.kind = kKinds[std::clamp(kind_combo->currentIndex(), 0, 3)];
    c.label = label_edit->text().trimmed();
    // Only the chosen kind's fields are copied; the rest keep their `ServiceCheck` defaults.
    // Values on hidden pages therefore live only in the widgets until another row is shown.
    switch (c.kind) {
    case CheckKind::Tcp:
        c.port = tcp_port_spin->value();
        break;
    case CheckKind::Http:
        c.url = url_edit->text().trimmed();
        c.expected_status = status_edit->text().trimmed();
        // The body text is not trimmed, so leading and trailing spaces are part of the text looked
        // for.
        c.body_text = body_text_edit->text();
        c.verify_chain = !http_skip_chain_check->isChecked();
        break;
    case CheckKind::Tls:
        c.port = tls_port_spin->value();
        c.server_name = server_name_edit->text().trimmed();
        c.warn_days = warn_days_spin->value();
        c.verify_chain = !tls_skip_chain_check->isChecked();
        break;
    case CheckKind::Dns:
        c.dns_name = dns_name_edit->text().trimmed();
        c.expected_address = expected_address_edit->text().trimmed();
        break;
    }
    c.interval = interval_spin->value();
    c.timeout = timeout_spin->value();
    c.failures = failures_spin->value();
    return c;
}

void ServicesDialog::_edited()
{
    // Writes are skipped while `_show` is filling the form and whenever no valid row is current,
    // for example during `_remove`.
    if (loading_ || current_ < 0 || size_t(current_) >= checks_.size())
        return;
    checks_[size_t(current_)] = _read();
    // With a selection there is no list, so only `checks_` is updated.
    if (check_list)
        check_list->item(current_)->setText(_item_text(checks_[size_t(current_)]));
}

void ServicesDialog::_select(int row)
{
    // `current_` is set even for an invalid row, so `_edited` then ignores changes.
    current_ = row;
    const bool any = row >= 0 && size_t(row) < checks_.size();
    editor->setEnabled(any);
    if (remove_button)
        remove_button->setEnabled(any);
    if (any)
        _show(checks_[size_t(row)]);
}

void ServicesDialog::_add(CheckKind kind)
{
    checks_.push_back(new_service_check(kind));
    check_list->addItem(_item_text(checks_.back()));
    // Moving to the new last row fires `currentRowChanged`, and `_select` then shows the fresh
    // check in the editor.
    check_list->setCurrentRow(int(checks_.size()) - 1);
}

void ServicesDialog::_remove()
{
    const int row = check_list->currentRow();
    if (row < 0 || size_t(row) >= checks_.size())
        return;
    current_ = -1;  // the row goes: nothing to store into
    checks_.erase(checks_.begin() + row);
    // `takeItem` hands the item back to the caller, so it is deleted here. Removing it can move
    // the current row and fire `_select` on a row already shifted to match `checks_`.
    delete check_list->takeItem(row);
    // This covers the case where the current row did not change and so no signal fired, for
    // example when the list has become empty.
    _select(check_list->currentRow());
}

std::vector<ServiceCheck> ServicesDialog::get_checks() const
{
    return checks_;
}

void ServicesDialog::accept()
{
    // A selection's addresses differ per node: only the check itself is
    // judged here.
    const QString host = single_node_ ? host_ : QStringLiteral("node");
    // The first failing check wins: its row is selected, so the editor shows it, and the warning
    // names it. The dialog then stays open, and later checks are not examined until the next OK.
    for (size_t i = 0; i < checks_.size(); ++i) {
        const QString error = check_config_error(checks_[i], host);
        if (error.isEmpty())
            continue;
        if (check_list)
            check_list->setCurrentRow(int(i));
        prompts::warning(this, QStringLiteral("Службы"),
                         QStringLiteral("Проверка «%1»: %2.").arg(check_title(checks_[i], host), error));
        return;
    }
    QDialog::accept();
}
