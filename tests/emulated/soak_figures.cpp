/*
 * Tallies a campaign's runs one at a time and writes the totals as JSON. Each run goes through
 * add() once, after its invariants were judged, and save() turns the running totals into one
 * object without changing them. The outcome kind and the time bound come from the same functions
 * the invariant checks use, so figures and verdicts agree.
 */
#include "soak_figures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace vk35r::emulated::soak {

Figures::Figures(std::uint32_t seed, int first_run)
    : seed_(seed)
    , first_run_(first_run) {}

// Runs that never started still count as passed or failed and add their struck faults, but nothing
// below the early return. So the successes plus the reported kinds add up to the runs that
// started.
void Figures::add(int run, const RunPlan& plan, const RunOutcome& outcome, bool passed) {
    ++(passed ? passed_ : failed_);
    if (plan.must_succeed)
        ++must_succeed_;
    for (std::size_t kind = 0; kind < faults_.size(); ++kind)
        faults_[kind] += outcome.struck[kind];
    if (!outcome.started)
        return;
    const Reported reported = reported_by(outcome);
    if (reported == Reported::success)
        ++succeeded_;
    else
        ++reported_[name_of(reported)];
    bytes_checked_ += static_cast<long long>(outcome.out_wire.size());
    total_time_ += outcome.elapsed;
    // Strictly greater, so the earliest of equally long runs keeps its number.
    if (outcome.elapsed > longest_time_) {
        longest_time_ = outcome.elapsed;
        longest_run_ = run;
    }
    // How close the run came to its bound.
    const std::chrono::milliseconds spare = run_bound(plan.image.size()) - outcome.elapsed;
    // The spare is negative for a run beyond its bound. With no started run it stays at the
    // maximum duration, with run -1.
    if (spare < least_spare_) {
        least_spare_ = spare;
        least_spare_run_ = run;
    }
}

bool Figures::save(const QString& path, std::chrono::milliseconds campaign_time) const {
    QJsonObject faults;
    // Every fault kind is written, even at zero, while the reported outcomes below list just the
    // kinds that occurred.
    for (std::size_t kind = 0; kind < faults_.size(); ++kind)
        faults.insert(QString::fromLatin1(name_of(static_cast<StruckFault>(kind))),
                      static_cast<qint64>(faults_[kind]));
    QJsonObject reported;
    for (const auto& [kind, count] : reported_)
        reported.insert(QString::fromStdString(kind), count);
    const QJsonObject figures{
        {"seed", static_cast<qint64>(seed_)},
        {"first_run", first_run_},
        {"runs", passed_ + failed_},
        {"passed", passed_},
        {"failed", failed_},
        {"runs_that_must_succeed", must_succeed_},
        {"runs_succeeded", succeeded_},
        {"faults_injected", faults},
        {"failures_reported", reported},
        {"bytes_checked_on_the_wire", static_cast<qint64>(bytes_checked_)},
        {"run_time_ms",
         QJsonObject{{"total", static_cast<qint64>(total_time_.count())},
                     {"longest", static_cast<qint64>(longest_time_.count())},
                     {"longest_run", longest_run_},
                     {"least_spare_to_bound", static_cast<qint64>(least_spare_.count())},
                     {"least_spare_run", least_spare_run_}}},
        {"campaign_time_s", static_cast<double>(campaign_time.count()) / 1000.0},
    };
    // QFile::open does not create missing directories, so the path is made first.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(figures).toJson()) >= 0;
}

} // namespace vk35r::emulated::soak
