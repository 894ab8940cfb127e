/*
 * Sweeps an IPv4 range with NetworkSweep and lists the hosts that answered as check boxes.
 * start_sweep checks the input, clears the old results and opens a non-modal progress dialog tied
 * to the sweep's progress and cancel. on_finished removes that dialog, fills found_ and the list
 * rows in the same order, and pre-checks only hosts not in present_. chosen_hosts relies on that
 * shared order to map checked rows back to hosts. present_ is filled once, in the constructor,
 * through canonical().
 */
#include "monitor/discovery_dialog.h"

#include "app/guarded.h"
#include "app/prompts.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {
// IPv4 text is rebuilt through QHostAddress, so two spellings of one address compare equal.
// Anything else, such as host names, is compared trimmed and lower-cased.
QString canonical(const QString& text)
{
    const QHostAddress address(text.trimmed());
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.toString();
    return text.trimmed().toLower();
}
}  // namespace

DiscoveryDialog::DiscoveryDialog(const QStringList& present, QWidget* parent)
    : QDialog(parent), sweep(new NetworkSweep(this))
{
    for (const QString& p : present)
        present_.insert(canonical(p));

    setWindowTitle(QStringLiteral("Поиск узлов"));
    resize(520, 520);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edit_network = new QLineEdit(this);
    edit_network->setPlaceholderText(QStringLiteral("192.168.1.0/24"));
    form->addRow(QStringLiteral("Сеть IPv4 (не больше /16):"), edit_network);
    spin_concurrency = new QSpinBox(this);
    spin_concurrency->setRange(1, 1024);
    spin_concurrency->setValue(128);
    form->addRow(QStringLiteral("Одновременных проверок:"), spin_concurrency);
    cb_names = new QCheckBox(QStringLiteral("Определять имена узлов (обратный DNS)"), this);
    cb_names->setChecked(true);
    form->addRow(cb_names);
    layout->addLayout(form);

    btn_start = new QPushButton(QStringLiteral("Начать поиск"), this);
    btn_start->setDefault(true);
    layout->addWidget(btn_start);
    label_result = new QLabel(QStringLiteral("Найденные узлы появятся здесь."), this);
    layout->addWidget(label_result);
    list_hosts = new QListWidget(this);
    layout->addWidget(list_hosts, 1);

    auto* buttons = new QDialogButtonBox(this);
    btn_add = buttons->addButton(QStringLiteral("Добавить"), QDialogButtonBox::AcceptRole);
    btn_add->setEnabled(false);
    buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);

    // Both the button and Return start a sweep. start_sweep ignores the request while a sweep is
    // running, so repeated presses do nothing.
    connect(btn_start, &QPushButton::clicked, this, guarded(this, &DiscoveryDialog::start_sweep));
    connect(edit_network, &QLineEdit::returnPressed, this, guarded(this, &DiscoveryDialog::start_sweep));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(sweep, &NetworkSweep::finished, this, guarded(this, &DiscoveryDialog::on_finished));
}

bool DiscoveryDialog::is_present(const DiscoveredHost& host) const
{
    // A host counts as present if its address matches in canonical form, or if it has a name whose
    // lower-case form is in present_.
    return present_.contains(canonical(host.address)) ||
           (!host.name.isEmpty() && present_.contains(host.name.toLower()));
}

void DiscoveryDialog::start_sweep()
{
    if (sweep->running())
        return;
    const std::optional<QStringList> addresses = sweep_addresses(edit_network->text());
    // Invalid input, or a network larger than /16, only shows a warning. The list and buttons stay
    // as they were.
    if (!addresses) {
        prompts::warning(this, QStringLiteral("Поиск узлов"),
                         QStringLiteral("Укажите сеть IPv4 в виде 192.168.1.0/24 или один адрес; "
                                        "самая большая сеть — /16."));
        return;
    }
    // The list and found_ are cleared together, so chosen_hosts never pairs old rows with new
    // hosts.
    list_hosts->clear();
    found_.clear();
    btn_add->setEnabled(false);
    btn_start->setEnabled(false);
    label_result->setText(QStringLiteral("Идёт поиск…"));

    delete progress;
    progress = new QProgressDialog(QStringLiteral("Опрос сети %1 (%2 адресов)…")
                                       .arg(edit_network->text().trimmed())
                                       .arg(addresses->size()),
                                   QStringLiteral("Отмена"), 0, int(addresses->size()), this);
    progress->setWindowTitle(QStringLiteral("Поиск узлов"));
    // Not modal: a modal progress dialog runs the event loop inside every
    // setValue, and each answer would then nest the next one.
    progress->setWindowModality(Qt::NonModal);
    progress->setMinimumDuration(0);
    // The dialog is kept open and at its value after the last answer; on_finished hides it.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setValue(0);
    connect(progress, &QProgressDialog::canceled, sweep, &NetworkSweep::cancel);
    // The lambda uses `progress` as its context, so it stops being called once that dialog is
    // destroyed.
    connect(sweep, &NetworkSweep::progress, progress, [this](int done, int) { progress->setValue(done); });
    progress->show();
    sweep->start(*addresses, spin_concurrency->value(), cb_names->isChecked());
}

void DiscoveryDialog::on_finished()
{
    if (progress) {
        // Both directions are cut before deleteLater, so no later progress update or cancel
        // reaches a dialog that is waiting to be deleted.
        progress->disconnect(sweep);
        sweep->disconnect(progress);
        progress->hide();
        progress->deleteLater();
        progress = nullptr;
    }
    btn_start->setEnabled(true);
    // Rows are appended in found_'s order; chosen_hosts relies on row i being found_[i].
    found_ = sweep->hosts();
    int fresh = 0;
    for (const DiscoveredHost& host : found_) {
        const bool present = is_present(host);
        QString text = host.name.isEmpty() ? host.address : QStringLiteral("%1 — %2").arg(host.address, host.name);
        if (present)
            text += QStringLiteral("  (уже на карте)");
        auto* item = new QListWidgetItem(text, list_hosts);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        // Hosts already on the map start unchecked and greyed. The others start checked.
        item->setCheckState(present ? Qt::Unchecked : Qt::Checked);
        if (present)
            item->setForeground(QColor(QStringLiteral("#7f8c8d")));
        fresh += present ? 0 : 1;
    }
    // For example, if 10 of 256 addresses answered and 3 are on the map, the label reads "Ответили
    // 10 из 256 адресов, новых: 7.".
    QString summary = QStringLiteral("Ответили %1 из %2 адресов, новых: %3.")
                          .arg(found_.size())
                          .arg(sweep->total())
                          .arg(fresh);
    // After a cancel, the count of addresses checked so far goes in front of the summary.
    if (sweep->was_cancelled())
        summary = QStringLiteral("Поиск прерван (проверено %1 из %2). ").arg(sweep->done()).arg(sweep->total()) +
                  summary;
    label_result->setText(summary);
    // "Добавить" is enabled whenever anything answered, even if every host is already on the map.
    // Accepting then yields no hosts.
    btn_add->setEnabled(!found_.isEmpty());
    Q_EMIT sweep_done();
}

QList<DiscoveredHost> DiscoveryDialog::chosen_hosts() const
{
    QList<DiscoveredHost> out;
    // The loop is bounded by both counts, so a mismatch between rows and found_ cannot index past
    // either.
    for (int i = 0; i < list_hosts->count() && i < found_.size(); ++i)
        if (list_hosts->item(i)->checkState() == Qt::Checked)
            out.append(found_.at(i));
    return out;
}
