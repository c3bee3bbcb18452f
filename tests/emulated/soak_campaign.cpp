// The seeded fault campaign: upgrade runs one after another in this one process, through the
// tool's controller and window (offscreen), the LibusbLayer and emulated devices that mix the
// faults of real hardware. Each run is drawn from the seed and its number alone.
//
//   soak_campaign RUNS SEED [FIRST] [--json=FILE]
//
// Prints a line for every run that broke an invariant, then "N passed, M failed" last; exits
// with 1 when a run failed.

#include "emulated_bus.h"
#include "emulated_test_main.h"
#include "preload.h"
#include "soak_figures.h"
#include "soak_invariants.h"
#include "soak_plan.h"
#include "soak_run.h"

#include <QApplication>
#include <QCommandLineParser>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace vk35r::emulated;
using namespace vk35r::emulated::soak;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// How long past its bound a run is waited for before the tool counts as stuck.
constexpr std::chrono::milliseconds kStuckAfter = 30s;
constexpr int kProgressEvery = 50;

struct Campaign {
    int runs = 0;
    std::uint32_t seed = 0;
    int first = 0;
    QString json;
};

std::optional<Campaign> parse(const QCoreApplication& app) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Seeded fault campaign of upgrade runs."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("runs"), QStringLiteral("How many runs."));
    parser.addPositionalArgument(QStringLiteral("seed"), QStringLiteral("The campaign's seed."));
    parser.addPositionalArgument(QStringLiteral("first"),
                                 QStringLiteral("The number of the first run (default 0)."),
                                 QStringLiteral("[first]"));
    parser.addOption({QStringLiteral("json"), QStringLiteral("Write the figures to <file>."),
                      QStringLiteral("file")});
    parser.process(app);
    const QStringList arguments = parser.positionalArguments();
    Campaign campaign;
    bool runs_ok = false;
    bool seed_ok = false;
    bool first_ok = true;
    if (arguments.size() >= 2) {
        campaign.runs = arguments[0].toInt(&runs_ok);
        campaign.seed = arguments[1].toUInt(&seed_ok);
    }
    if (arguments.size() == 3)
        campaign.first = arguments[2].toInt(&first_ok);
    if (arguments.size() < 2 || arguments.size() > 3 || !runs_ok || campaign.runs < 1 || !seed_ok ||
        !first_ok || campaign.first < 0) {
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return std::nullopt;
    }
    campaign.json = parser.value(QStringLiteral("json"));
    return campaign;
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

void report_failure(const Campaign& campaign, int run, const RunPlan& plan,
                    const std::vector<std::string>& broken) {
    std::string reasons;
    for (const std::string& reason : broken)
        reasons += (reasons.empty() ? "" : "; ") + reason;
    std::printf("FAILED run %d of seed %u: %s [%s] replay: scripts/soak.sh 1 %u %d\n", run,
                campaign.seed, reasons.c_str(), plan.summary.c_str(), campaign.seed, run);
    std::fflush(stdout);
}

void finish(const Campaign& campaign, const Figures& figures, Clock::time_point started) {
    if (!campaign.json.isEmpty() && !figures.save(campaign.json, since(started)))
        std::fprintf(stderr, "cannot write the figures to %s\n", qPrintable(campaign.json));
    std::printf("%d passed, %d failed\n", figures.passed(), figures.failed());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (!run_under_preload(argv)) {
        std::fprintf(stderr, "SKIP: umockdev's preload library cannot be loaded\n");
        return kSkipped;
    }
    QApplication app(argc, argv);
    const std::optional<Campaign> campaign = parse(app);
    if (!campaign)
        return 2;

    EmulatedBus bus;
    Figures figures(campaign->seed, campaign->first);
    const Clock::time_point started = Clock::now();
    {
        SoakTool tool;
        for (int run = campaign->first; run < campaign->first + campaign->runs; ++run) {
            const RunPlan plan = plan_run(campaign->seed, run);
            const RunOutcome outcome =
                tool.run(bus, plan, run_bound(plan.image.size()) + kStuckAfter);
            const std::vector<std::string> broken = broken_invariants(plan, outcome);
            figures.add(run, plan, outcome, broken.empty());
            if (!broken.empty())
                report_failure(*campaign, run, plan, broken);
            if (outcome.started && !outcome.ended) {
                // The worker still holds the controller; nothing more can run, and waiting for
                // it at exit could take for ever.
                std::printf("The tool is stuck in run %d; the campaign stops.\n", run);
                finish(*campaign, figures, started);
                std::_Exit(1);
            }
            const int done = run - campaign->first + 1;
            if (done % kProgressEvery == 0)
                std::fprintf(stderr, "%d of %d runs, %d failed, %lld s\n", done, campaign->runs,
                             figures.failed(),
                             static_cast<long long>(since(started).count() / 1000));
        }
    }
    finish(*campaign, figures, started);
    return figures.failed() > 0 ? 1 : 0;
}
