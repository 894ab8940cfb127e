/*
 * Keeps the sync token in the operating system's credential store through QtKeychain, running each
 * job to its end in a local event loop before returning. Once a job shows the store cannot be
 * used, a process-wide in-memory record takes over for the rest of the run. From then on, reads,
 * writes and removals touch only that value, and the job's error text becomes
 * unavailable_reason().
 */
#include "sync/sync_token_store.h"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

const QString SyncTokenStore::kService = QStringLiteral("Kestrune");
const QString SyncTokenStore::kKey = QStringLiteral("sync_token");

namespace {

// Fallback for a machine without a usable credential store; never written
// anywhere, so it dies with the process.
struct MemoryToken {
    bool active = false;
    QString reason;
    std::optional<QString> value;
};

MemoryToken& memory_token()
{
    static MemoryToken m;
    return m;
}

// Runs a job to its end. QtKeychain's jobs are asynchronous; the dialog
// needs the answer before it goes on.
void run(QKeychain::Job& job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);  // never the plain settings file
    job.setKey(SyncTokenStore::kKey);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    // The loop keeps painting but drops clicks and keys, so the dialog cannot be used again while
    // the job is still running.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// Only remove() consults this: a delete that fails for any other reason leaves the entry in place
// and keeps keychain mode.
bool store_unusable(QKeychain::Error e)
{
    return e == QKeychain::NoBackendAvailable || e == QKeychain::NotImplemented || e == QKeychain::AccessDenied ||
           e == QKeychain::AccessDeniedByUser || e == QKeychain::OtherError || e == QKeychain::CouldNotDeleteEntry;
}

void fall_back(const QString& reason)
{
    memory_token().active = true;
    // A "?" keeps the reason non-empty when the job gives no text, since an empty reason means the
    // store is in use.
    memory_token().reason = reason.isEmpty() ? QStringLiteral("?") : reason;
}

}  // namespace

QString SyncTokenStore::unavailable_reason()
{
    return memory_token().reason;
}

std::optional<QString> SyncTokenStore::read()
{
    // After the switch the keychain is never tried again in this run.
    if (memory_token().active)
        return memory_token().value;
    QKeychain::ReadPasswordJob job(kService);
    run(job);
    if (job.error() == QKeychain::NoError)
        return job.textData();
    if (job.error() == QKeychain::EntryNotFound)
        return std::nullopt;
    // Any error other than a missing entry switches to memory. No value can be held there yet, so
    // this first failure reads as nothing stored.
    fall_back(job.errorString());
    return memory_token().value;
}

void SyncTokenStore::write(const QString& token)
{
    if (!memory_token().active) {
        QKeychain::WritePasswordJob job(kService);
        job.setTextData(token);
        run(job);
        if (job.error() == QKeychain::NoError)
            return;
        // The token is still kept in memory for this run, so a failed write is not lost until the
        // program exits.
        fall_back(job.errorString());
    }
    memory_token().value = token;
}

void SyncTokenStore::remove()
{
    if (!memory_token().active) {
        QKeychain::DeletePasswordJob job(kService);
        run(job);
        if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound)
            return;
        if (!store_unusable(job.error()))
            return;
        fall_back(job.errorString());
    }
    memory_token().value.reset();
}
