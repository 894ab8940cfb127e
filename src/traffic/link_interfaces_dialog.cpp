/*
 * Builds the dialog that picks, for each end of a link, an interface from its node's SNMP
 * interface table. The constructor shows each end's current ifIndex as a bare item, starts one
 * walk per end that has a target and counts them in pending_. The poller's finished signal routes
 * each answer by request id to fill(), which rebuilds that combo while keeping the earlier choice,
 * and filled() fires once both ends are shown. The accessors read the current item's data: ifIndex
 * in the default role, the agent's name in kNameRole.
 */
#include "traffic/link_interfaces_dialog.h"

#include "app/guarded.h"
#include "snmp/snmp_device_facts.h"
#include "snmp/snmp_poller.h"
#include "traffic/utilisation_scale.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
// Holds the interface name from the agent; items without it (the empty choice, bare ifIndex items)
// give an empty port name.
constexpr int kNameRole = Qt::UserRole + 1;

QString no_choice() { return QStringLiteral("не задан"); }

// "Gi1/0/24 — uplink (up, 1 Гбит/с)"
QString interface_text(const SnmpInterfaceFacts& f)
{
    QString text = f.name.isEmpty() ? QStringLiteral("ifIndex %1").arg(f.index) : f.name;
    if (!f.alias.isEmpty())
        text += QStringLiteral(" — ") + f.alias;
    QStringList details{interface_status_name(f.oper_status)};
    // The speed is added only when it is known and nonzero.
    if (f.speed_bps && *f.speed_bps)
        details << format_bit_rate(double(*f.speed_bps));
    return QStringLiteral("%1 (%2)").arg(text, details.join(QStringLiteral(", ")));
}

void keep_only_choice(QComboBox* combo, int if_index)
{
    combo->clear();
    combo->addItem(no_choice(), 0);
    // Before the walk answers, or when it fails, the current choice stays selectable as a bare
    // item, so OK returns it unchanged.
    if (if_index > 0) {
        combo->addItem(QStringLiteral("ifIndex %1").arg(if_index), if_index);
        combo->setCurrentIndex(1);
    }
}
}  // namespace

LinkInterfacesDialog::LinkInterfacesDialog(const End& a, const End& b, QWidget* parent)
    : QDialog(parent), poller_(new SnmpPoller(this)), a_(a), b_(b)
{
    setWindowTitle(QStringLiteral("Интерфейсы связи"));
    combo_a = new QComboBox(this);
    combo_b = new QComboBox(this);
    status_a = new QLabel(this);
    status_b = new QLabel(this);
    for (QComboBox* combo : {combo_a, combo_b})
        combo->setMinimumContentsLength(40);
    keep_only_choice(combo_a, a.if_index);
    keep_only_choice(combo_b, b.if_index);

    auto* form = new QFormLayout;
    form->addRow(a.name, combo_a);
    form->addRow(QString(), status_a);
    form->addRow(b.name, combo_b);
    form->addRow(QString(), status_b);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Интерфейсы на концах связи, по которым читается её трафик:"), this));
    layout->addLayout(form);
    layout->addWidget(buttons);

    connect(poller_, &SnmpPoller::finished, this, guarded([this](quint64 id, const SnmpResult& result) {
                // Answers to other requests of this poller are ignored and do not count down
                // pending_.
                if (id == request_a_)
                    fill(combo_a, status_a, result);
                else if (id == request_b_)
                    fill(combo_b, status_b, result);
                else
                    return;
                if (--pending_ == 0)
                    Q_EMIT filled();
            }));
    // Returns 0 and leaves pending_ alone for an end without an SNMP target, which then never
    // waits for an answer.
    const auto ask = [this](const End& end, QLabel* status) -> quint64 {
        if (!end.target) {
            status->setText(QStringLiteral("Нет правила SNMP для этого узла (Пароли, протокол SNMP)."));
            return 0;
        }
        status->setText(QStringLiteral("Чтение интерфейсов…"));
        ++pending_;
        return poller_->walk(*end.target, snmp_interface_walk());
    };
    request_a_ = ask(a_, status_a);
    request_b_ = ask(b_, status_b);
    // With no walk started, filled() is queued rather than emitted, so it arrives after the
    // constructor returns and a caller that connected to it still sees it.
    if (pending_ == 0)
        QMetaObject::invokeMethod(this, &LinkInterfacesDialog::filled, Qt::QueuedConnection);
}

void LinkInterfacesDialog::fill(QComboBox* combo, QLabel* status, const SnmpResult& result)
{
    // On error the combo keeps what it had, so the earlier choice survives.
    if (!result.error.ok()) {
        status->setText(result.error.text);
        return;
    }
    const QList<SnmpInterfaceFacts> facts = parse_interface_facts(result.rows);
    // Read before clear(), which drops the selection.
    const int chosen = combo->currentData().toInt();
    combo->clear();
    combo->addItem(no_choice(), 0);
    for (const SnmpInterfaceFacts& f : facts) {
        combo->addItem(interface_text(f), int(f.index));
        combo->setItemData(combo->count() - 1, f.name, kNameRole);
    }
    // E.g. chosen 24 while the agent lists 1 to 10: nothing is found, so a marked item for 24 is
    // added and selected; chosen 0 finds the empty choice at row 0.
    const int at = combo->findData(chosen);
    if (at >= 0) {
        combo->setCurrentIndex(at);
    } else if (chosen > 0) {
        // The agent no longer has it: shown as it was, so OK keeps it.
        combo->addItem(QStringLiteral("ifIndex %1 (нет у агента)").arg(chosen), chosen);
        combo->setCurrentIndex(combo->count() - 1);
    }
    status->setText(QStringLiteral("Интерфейсов: %1").arg(facts.size()));
}

QString LinkInterfacesDialog::port_name_a() const { return combo_a->currentData(kNameRole).toString(); }
QString LinkInterfacesDialog::port_name_b() const { return combo_b->currentData(kNameRole).toString(); }

int LinkInterfacesDialog::if_index_a() const { return combo_a->currentData().toInt(); }
int LinkInterfacesDialog::if_index_b() const { return combo_b->currentData().toInt(); }
