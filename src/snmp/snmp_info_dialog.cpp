/*
 * Shows one SNMP node's system group and interface table, then keeps refreshing the interfaces' in
 * and out rates. The constructor sends a get for the system OIDs and a walk of the interface table
 * at the same time, and every answer comes back through the poller's `finished` signal.
 * `_on_finished` tells the answers apart by comparing the request id with the three stored ids.
 * The interface answer becomes the first counter reading in `previous_` and starts the single-shot
 * timer. Each timeout walks the counters again, `_show_rates` compares that reading with the one
 * before, and the timer is armed once more.
 */
#include "snmp/snmp_info_dialog.h"

#include "app/guarded.h"
#include "snmp/snmp_poller.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The "…" placeholder marks a field whose answer has not come yet; the text can be selected for
// copying and wraps, so a long sysDescr stays readable.
QLabel* value_label(QWidget* parent)
{
    auto* label = new QLabel(QStringLiteral("…"), parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

// An empty value shows as a dash, so a field that came back blank looks different from one still
// showing "…".
QString or_dash(const QString& text) { return text.isEmpty() ? QStringLiteral("—") : text; }

// The item gets no editable flag, so it is read-only whatever the view's edit triggers are.
QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// The number goes in `Qt::UserRole` as well as in the text. `_row_of` reads it in the index
// column, and `_show_rates` rewrites it for the rate cells.
QTableWidgetItem* number_cell(const QString& text, double sort_value)
{
    auto* item = cell(text);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    item->setData(Qt::UserRole, sort_value);
    return item;
}

}  // namespace

SnmpInfoDialog::SnmpInfoDialog(const SnmpTarget& target, QWidget* parent)
    : QDialog(parent), target_(target), poller_(new SnmpPoller(this)), timer_(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Сведения SNMP — %1").arg(target.address));
    resize(960, 560);
    auto* layout = new QVBoxLayout(this);

    status_label = new QLabel(QStringLiteral("Опрос %1…").arg(target.address), this);
    status_label->setWordWrap(true);
    status_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(status_label);

    auto* form = new QFormLayout;
    name_value = value_label(this);
    description_value = value_label(this);
    object_id_value = value_label(this);
    uptime_value = value_label(this);
    contact_value = value_label(this);
    location_value = value_label(this);
    form->addRow(QStringLiteral("Имя (sysName):"), name_value);
    form->addRow(QStringLiteral("Описание (sysDescr):"), description_value);
    form->addRow(QStringLiteral("Тип (sysObjectID):"), object_id_value);
    form->addRow(QStringLiteral("Время работы (sysUpTime):"), uptime_value);
    form->addRow(QStringLiteral("Контакт (sysContact):"), contact_value);
    form->addRow(QStringLiteral("Размещение (sysLocation):"), location_value);
    layout->addLayout(form);

    // `ColumnCount` is the enum's last member, so the table always has one column for each
    // enumerator before it.
    interfaces = new QTableWidget(0, ColumnCount, this);
    interfaces->setHorizontalHeaderLabels({QStringLiteral("ifIndex"), QStringLiteral("Интерфейс"),
                                           QStringLiteral("ifAlias"), QStringLiteral("Admin"), QStringLiteral("Oper"),
                                           QStringLiteral("Скорость"), QStringLiteral("MAC"),
                                           QStringLiteral("Вход"), QStringLiteral("Выход"),
                                           QStringLiteral("Ошибки вх./исх.")});
    interfaces->verticalHeader()->hide();
    interfaces->setSelectionBehavior(QAbstractItemView::SelectRows);
    interfaces->setEditTriggers(QAbstractItemView::NoEditTriggers);
    interfaces->horizontalHeader()->setSectionResizeMode(ColAlias, QHeaderView::Stretch);
    layout->addWidget(interfaces, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, guarded([this] { reject(); }));
    layout->addWidget(buttons);

    // Answers come only through the poller's signal, on this object's thread, and each one is
    // routed by its request id.
    connect(poller_, &SnmpPoller::finished, this, guarded([this](quint64 id, const SnmpResult& result) {
                _on_finished(id, result);
            }));
    // Single-shot: the next reading is scheduled only after an answer, so two counter walks never
    // run at once.
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, guarded([this] { _read_counters(); }));

    // Both at once: the agent answers the two side by side.
    system_request_ = poller_->get(target_, snmp_system_oids());
    interface_request_ = poller_->walk(target_, snmp_interface_walk());
}

void SnmpInfoDialog::_on_finished(quint64 id, const SnmpResult& result)
{
    // Only a failed counter request restarts the timer. If the interface walk fails, the timer
    // never starts and no rates are read.
    if (!result.error.ok()) {
        _show_error(result.error);
        // Counters are read again on the next turn: an agent that stops
        // answering for a while is shown as such, not given up on.
        if (id == counter_request_)
            timer_->start(rate_interval_ms);
        Q_EMIT updated();
        return;
    }
    if (id == system_request_) {
        _show_system(parse_system_facts(result.rows));
    } else if (id == interface_request_) {
        const QList<SnmpInterfaceFacts> list = parse_interface_facts(result.rows);
        _show_interfaces(list);
        // The interface walk's facts are the baseline, so the first counter reading can already
        // give a rate.
        for (const SnmpInterfaceFacts& f : list)
            previous_.insert(f.index, f);
        timer_->start(rate_interval_ms);
    } else if (id == counter_request_) {
        _show_rates(parse_interface_facts(result.rows));
        timer_->start(rate_interval_ms);
    }
    // `error_text_` is set only by `_show_error`, so once an error has been shown, later answers
    // leave the status label as it is.
    if (error_text_.isEmpty())
        status_label->setText(QStringLiteral("%1: ответ получен в %2")
                                  .arg(target_.address, QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
    Q_EMIT updated();
}

void SnmpInfoDialog::_show_system(const SnmpSystemFacts& facts)
{
    system_known_ = true;
    name_value->setText(or_dash(facts.name));
    description_value->setText(or_dash(facts.description));
    object_id_value->setText(or_dash(facts.object_id));
    // With no uptime in the answer, the field shows a dash.
    uptime_value->setText(facts.uptime_ticks ? format_uptime(*facts.uptime_ticks) : QStringLiteral("—"));
    contact_value->setText(or_dash(facts.contact));
    location_value->setText(or_dash(facts.location));
    // Values of the wrong type are still shown above; the problems are also reported in the status
    // label as a protocol error.
    if (!facts.problems.isEmpty())
        _show_error({SnmpErrorKind::Protocol, QStringLiteral("Агент %1 прислал значения не того типа: %2")
                                                  .arg(target_.address, facts.problems.join(QStringLiteral("; ")))});
}

void SnmpInfoDialog::_show_interfaces(const QList<SnmpInterfaceFacts>& list)
{
    interfaces_known_ = true;
    // With sorting on, each `setItem` could re-sort the table while it is being filled, and one
    // interface's cells would end up on different rows.
    interfaces->setSortingEnabled(false);
    interfaces->setRowCount(static_cast<int>(list.size()));
    int row = 0;
    for (const SnmpInterfaceFacts& f : list) {
        interfaces->setItem(row, ColIndex, number_cell(QString::number(f.index), f.index));
        auto* name = cell(f.name);
        if (f.description != f.name)
            name->setToolTip(f.description);
        interfaces->setItem(row, ColName, name);
        interfaces->setItem(row, ColAlias, cell(f.alias));
        interfaces->setItem(row, ColAdmin, cell(interface_status_name(f.admin_status)));
        interfaces->setItem(row, ColOper, cell(interface_status_name(f.oper_status)));
        // The speed text is blank when the speed is missing or 0, and the sort value is then 0.
        interfaces->setItem(row, ColSpeed,
                            number_cell(f.speed_bps && *f.speed_bps ? format_bitrate(static_cast<double>(*f.speed_bps))
                                                                    : QString(),
                                        f.speed_bps ? static_cast<double>(*f.speed_bps) : 0));
        interfaces->setItem(row, ColMac, cell(format_mac(f.mac)));
        // The rate cells show "…" until the first counter reading has been compared.
        interfaces->setItem(row, ColIn, number_cell(QStringLiteral("…"), 0));
        interfaces->setItem(row, ColOut, number_cell(QStringLiteral("…"), 0));
        // With 3 input errors and no output count the cell reads "3 / —". With neither count it is
        // empty.
        const QString errors = f.in_errors || f.out_errors
                                   ? QStringLiteral("%1 / %2")
                                         .arg(f.in_errors ? QString::number(*f.in_errors) : QStringLiteral("—"),
                                              f.out_errors ? QString::number(*f.out_errors) : QStringLiteral("—"))
                                   : QString();
        interfaces->setItem(row, ColErrors, number_cell(errors, 0));
        ++row;
    }
    interfaces->resizeColumnsToContents();
    // The rates come later: their columns are made wide enough now, so that
    // "1.43 кбит/с" is not cut to "1.43 кб…" and the table does not jump.
    const int rate_width = interfaces->fontMetrics().horizontalAdvance(QStringLiteral("999.9 Мбит/с")) + 16;
    for (const int column : {int(ColIn), int(ColOut)})
        interfaces->setColumnWidth(column, std::max(interfaces->columnWidth(column), rate_width));
}

void SnmpInfoDialog::_show_rates(const QList<SnmpInterfaceFacts>& reading)
{
    // The reading is stored as the new `previous_` entry for its interface even when that
    // interface has no row or no earlier reading. The next reading then has something to compare
    // against.
    for (const SnmpInterfaceFacts& now : reading) {
        const int row = _row_of(now.index);
        const auto before = previous_.constFind(now.index);
        if (row >= 0 && before != previous_.cend()) {
            auto show = [&](int column, std::optional<std::uint64_t> a, std::int64_t a_stamp,
                            std::optional<std::uint64_t> b, std::int64_t b_stamp) {
                std::optional<double> rate;
                // A rate needs the counter in both readings and the same counter width in both,
                // since `snmp_counter_rate` gets a single width flag for the pair.
                if (a && b && before->wide_counters == now.wide_counters)
                    rate = snmp_counter_rate(*a, a_stamp, *b, b_stamp, now.wide_counters);
                QTableWidgetItem* item = interfaces->item(row, column);
                // A row without an item in that column is skipped, but `previous_` is still
                // updated below.
                if (!item)
                    return;
                item->setText(rate ? format_bitrate(*rate) : QStringLiteral("—"));
                // Without a rate the cell shows a dash and its stored value falls to 0.
                item->setData(Qt::UserRole, rate.value_or(0));
                // The tooltip shows the unabbreviated rate, rounded to a whole number.
                item->setToolTip(rate ? QStringLiteral("%1 бит/с").arg(std::llround(*rate)) : QString());
                if (rate)
                    rates_known_ = true;
            };
            show(ColIn, before->in_octets, before->in_stamp, now.in_octets, now.in_stamp);
            show(ColOut, before->out_octets, before->out_stamp, now.out_octets, now.out_stamp);
        }
        previous_.insert(now.index, now);
    }
}

void SnmpInfoDialog::_show_error(const SnmpError& error)
{
    // The text is kept for `error_text()` and for the check in `_on_finished`.
    error_text_ = error.text;
    status_label->setText(error.text);
    status_label->setStyleSheet(QStringLiteral("color: #b00020;"));
}

void SnmpInfoDialog::_read_counters()
{
    // Replacing the id means an answer to an older counter request matches none of the three ids
    // and is ignored.
    counter_request_ = poller_->walk(target_, snmp_counter_walk());
}

int SnmpInfoDialog::_row_of(std::uint32_t if_index) const
{
    // A linear scan by the `ifIndex` stored in the index column. It does not depend on row order,
    // so it still works after the user sorts. It returns -1 when no row has that index.
    for (int row = 0; row < interfaces->rowCount(); ++row) {
        const QTableWidgetItem* item = interfaces->item(row, ColIndex);
        if (item && item->data(Qt::UserRole).toUInt() == if_index)
            return row;
    }
    return -1;
}
