// Times the vault against OpenSSL's own PBKDF2 in the same run, and the
// load/save of a 1000-rule document. Usage: bench_keychain [rounds]
#include "keychain/keychain.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QTemporaryDir>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double time_ms(F&& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double cpu_now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Wall time and the CPU time of this process, which leaves out waiting for
// the disk (the vault is flushed to disk on every write).
template <typename F>
std::pair<double, double> time_wall_cpu_ms(F&& f)
{
    const double c0 = cpu_now_ms();
    const double wall = time_ms(f);
    return {wall, cpu_now_ms() - c0};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// 1000 rules as an administrator would keep them: addresses and subnets,
// mostly Latin user names, 16-character passwords; every tenth user name is
// Cyrillic. With `all_cyrillic` every user name and password is Cyrillic,
// which the vault stores as 6-byte escapes: the worst case for its size.
Json thousand_rules(bool all_cyrillic)
{
    static const char kPrintable[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#%&*+-=?@";
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    Json rules = Json::array();
    for (int i = 0; i < 1000; ++i) {
        Json rule = Json::object();
        rule["ip"] = i % 4 == 0 ? "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24"
                                : "192.168." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        rule["protocol"] = i % 3 == 0 ? "SSH" : i % 3 == 1 ? "RDP" : "VNC";
        if (all_cyrillic) {
            rule["user"] = "администратор_" + std::to_string(i);
            rule["password"] = "Пароль-" + std::to_string(i * 7919) + "!";
        } else {
            rule["user"] = i % 10 == 0 ? "администратор" + std::to_string(i) : "admin" + std::to_string(i);
            std::string password;
            for (int c = 0; c < 16; ++c)
                password += kPrintable[(next() >> 16) % (sizeof kPrintable - 1)];
            rule["password"] = password;
        }
        rules.push_back(std::move(rule));
    }
    Json doc = Json::object();
    doc["credentials"] = std::move(rules);
    return doc;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 2;

    const QString password = QStringLiteral("Мастер-пароль 2024");
    Keychain(dir.path()).create_vault(password);
    const QByteArray utf8 = password.toUtf8();
    QByteArray salt;
    {
        QFile f(dir.path() + QStringLiteral("/.key"));
        if (!f.open(QIODevice::ReadOnly))
            return 2;
        salt = f.read(16);
    }

    // Interleaved, so a change in machine load hits both sides alike.
    std::vector<double> unlock_ms;
    std::vector<double> pbkdf2_ms;
    for (int r = 0; r < rounds; ++r) {
        auto reference = [&] {
            unsigned char out[32];
            return time_ms([&] {
                PKCS5_PBKDF2_HMAC(utf8.constData(), static_cast<int>(utf8.size()),
                                  reinterpret_cast<const unsigned char*>(salt.constData()), 16,
                                  Keychain::kIterations, EVP_sha256(), sizeof out, out);
            });
        };
        auto unlock = [&] {
            Keychain k(dir.path());
            bool ok = false;
            const double ms = time_ms([&] { ok = k.unlock(password); });
            if (!ok) {
                std::fprintf(stderr, "unlock failed\n");
                std::exit(1);
            }
            return ms;
        };
        // Alternating which goes first cancels a bias of position.
        if (r % 2) {
            unlock_ms.push_back(unlock());
            pbkdf2_ms.push_back(reference());
        } else {
            pbkdf2_ms.push_back(reference());
            unlock_ms.push_back(unlock());
        }
    }
    const double u = median(unlock_ms);
    const double p = median(pbkdf2_ms);
    std::printf("keychain_unlock_median: %.1f ms\n", u);
    std::printf("openssl_pkcs5_pbkdf2_hmac_median: %.1f ms\n", p);
    std::printf("unlock_to_pbkdf2_ratio: %.3f x\n", u / p);
    std::printf("unlock_to_pbkdf2_ratio_of_minima: %.3f x\n",
                *std::min_element(unlock_ms.begin(), unlock_ms.end())
                    / *std::min_element(pbkdf2_ms.begin(), pbkdf2_ms.end()));

    Keychain k(dir.path());
    k.unlock(password);
    for (const bool cyrillic : {false, true}) {
        const Json doc = thousand_rules(cyrillic);
        std::vector<double> save_ms, save_cpu, load_ms, load_cpu, replace_ms;
        for (int i = 0; i < 50; ++i) {
            const auto [sw, sc] = time_wall_cpu_ms([&] { k.save_data(doc); });
            save_ms.push_back(sw);
            save_cpu.push_back(sc);
            Json back;
            const auto [lw, lc] = time_wall_cpu_ms([&] { back = k.load_data(); });
            load_ms.push_back(lw);
            load_cpu.push_back(lc);
            if (back != doc) {
                std::fprintf(stderr, "document changed on the way\n");
                return 1;
            }
            // The bare file replacement (temporary file, flush to disk, rename)
            // of a file of the same size, for the disk's share of a save.
            const QByteArray bytes(QFileInfo(dir.path() + QStringLiteral("/.key")).size(), 'x');
            replace_ms.push_back(time_ms([&] {
                QSaveFile f(dir.path() + QStringLiteral("/other"));
                if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
                    std::exit(1);
            }));
        }
        const char* suffix = cyrillic ? "_all_cyrillic" : "";
        std::printf("save_data_1000_rules%s_median: %.2f ms\n", suffix, median(save_ms));
        std::printf("save_data_1000_rules%s_cpu_median: %.2f ms\n", suffix, median(save_cpu));
        std::printf("file_replace_same_size%s_median: %.2f ms\n", suffix, median(replace_ms));
        std::printf("load_data_1000_rules%s_median: %.2f ms\n", suffix, median(load_ms));
        std::printf("load_data_1000_rules%s_cpu_median: %.2f ms\n", suffix, median(load_cpu));
        std::printf("vault_size_1000_rules%s: %lld bytes\n", suffix,
                    static_cast<long long>(QFileInfo(dir.path() + QStringLiteral("/.key")).size()));
    }
    return 0;
}
