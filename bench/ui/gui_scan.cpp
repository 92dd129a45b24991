// The desktop program's scan against the command line's: the same card
// scanned by `cardrecovery-cli scan` (a process, wall time) and by the GUI's
// flow offscreen (scanning dialog, pump, tree-building dialog, file browser),
// with the CPU time the GUI thread spends while the scan worker runs; and
// opening a folder of 1,000,000 files in the file browser against a
// RecountStatistics of that tree.
//
//   bench_gui_scan [IMAGE]     (default /tmp/cr_photo_card.img, made by
//                               tools/bench/make-photo-card.sh when missing)

#include <time.h>

#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/device/image_dev.h"
#include "engine/model/file_properties.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/pump.h"
#include "ui/recovery_flow.h"
#include "ui/scan_dialog.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::string image = argc > 1 ? argv[1] : "/tmp/cr_photo_card.img";
  if (!std::filesystem::exists(image)) {
    const std::string make = std::string("bash ") + CR_SOURCE_DIR + "/tools/bench/make-photo-card.sh " + image;
    if (std::system(make.c_str()) != 0) return 1;
  }

  // The command line: scan, trees, listing.
  const std::string cli = std::string(CR_CLI_PATH) + " scan " + image + " >/dev/null 2>&1";
  const auto c0 = Clock::now();
  if (std::system(cli.c_str()) != 0) std::fprintf(stderr, "cardrecovery-cli scan failed\n");
  const double cli_s = Seconds(c0, Clock::now());

  cr::ui::ScriptedPrompter prompter;
  cr::ui::SetPrompter(&prompter);
  cr::CImageDev device(image);
  cr::DeviceEntryList partitions;
  cr::ListDiskEntries({&device}, partitions);
  cr::ui::CCardMainFrame frame;
  frame.show();

  // The scan alone under its dialog, with the GUI thread's CPU time.
  double scan_s = 0, scan_gui_cpu = 0, scan_process_cpu = 0;
  {
    cr::ui::CIntelligentSearchingDialog dialog(&frame);
    cr::PipelineHooks hooks;
    hooks.scan = &dialog;
    hooks.pump = cr::ui::EventPump();
    cr::CPlainDIRBuildCallback build;
    hooks.build = &build;
    cr::CScanPipeline pipeline(&device, hooks);
    pipeline.Prepare();
    // The dialog's first paint (fonts, style) is made before the clock
    // starts: what is measured is the GUI thread's share while it pumps.
    dialog.show();
    QCoreApplication::processEvents();
    const double g0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID), p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    pipeline.Scan();
    scan_s = Seconds(t0, Clock::now());
    scan_gui_cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - g0;
    scan_process_cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
  }

  // The whole flow behind Next: scan, trees, file browser.
  const auto f0 = Clock::now();
  cr::ui::RunCardFlow(&frame, &device, nullptr, cr::app::ListedEntries(partitions));
  const double flow_s = Seconds(f0, Clock::now());
  const bool browsed = dynamic_cast<cr::ui::CDRFileBrowserPage*>(frame.Modes().Top()) != nullptr;

  std::printf("image                      %s\n", image.c_str());
  std::printf("cardrecovery-cli scan      %.2f s\n", cli_s);
  std::printf("GUI Next to file browser   %.2f s  (%.2fx the command line)%s\n", flow_s, flow_s / cli_s,
              browsed ? "" : "  [no result page]");
  std::printf("GUI scan alone             %.2f s, GUI thread CPU %.3f s = %.2f%% of the scan's CPU %.2f s\n", scan_s,
              scan_gui_cpu, 100.0 * scan_gui_cpu / scan_process_cpu, scan_process_cpu);

  // A folder of a million files.
  {
    cr::OwnedTree<cr::CFileSystemNode> root(new cr::CFileSystemNode(cr::CMyFileProperties::MakeRoot()));
    cr::MyFileFields folder_fields;
    folder_fields.name = u"big";
    folder_fields.attributes = cr::kAttrFolder;
    auto* folder = new cr::CFileNode(new cr::CMyFileProperties(folder_fields));
    root->AppendChild(folder);
    for (int i = 0; i < 1000000; ++i) {
      cr::MyFileFields f;
      f.name = u"IMG_" + std::u16string(std::to_string(i).begin(), std::to_string(i).end()) + u".JPG";
      f.size = 4000000 + static_cast<uint64_t>(i);
      folder->AppendChild(new cr::CFileNode(new cr::CMyFileProperties(f)));
    }
    const auto r0 = Clock::now();
    root->RecountStatistics();
    const double recount_s = Seconds(r0, Clock::now());
    auto* page = new cr::ui::CDRFileBrowserPage(&frame, std::move(root), nullptr, nullptr);
    frame.Modes().PushPage(page);
    QCoreApplication::processEvents();
    const auto o0 = Clock::now();
    page->OpenFolder(folder);
    QCoreApplication::processEvents();  // the first paint of the list
    const double open_s = Seconds(o0, Clock::now());
    std::printf("open a folder of 1,000,000 %.3f s  (%.2fx a RecountStatistics of the tree, %.3f s)\n", open_s,
                open_s / recount_s, recount_s);
  }
  cr::ui::SetPrompter(nullptr);
  return 0;
}
