// The state of one comparison tab: its source, four codec panels, the canvas
// view state and the jobs that generate the panels. Everything here lives on
// the main thread; source decodes and encodes run on worker threads and report
// back through queued calls.
#pragma once

#include "CompressionModel.h"
#include "CompressionRunner.h"
#include "ProcessInfrastructure.h"
#include "SourcePreparation.h"
#include "TemporaryDirectories.h"

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QSettings;
class QTimer;

namespace vistrix {

// The stored settings a workspace reads (the rest belong to the shell).
struct WorkspaceSettings {
    bool autoRegenerate = false;
    double autoRegenerateDelay = 1.0;
    bool encodeInParallel = true;
};

class AppSettings;
struct PreparedSourceHolder;

// The three values as the application's settings hold them now. A workspace
// reads them each time it needs them, so a change reaches it at once.
WorkspaceSettings workspaceSettingsFrom(const AppSettings& settings);

// Reads the values from a QSettings store; wrong types and absent keys give
// the defaults above. The application reads them through AppSettings.
WorkspaceSettings readWorkspaceSettings(QSettings& store);

// The engine operations a workspace calls; the standard set calls the real
// engine, tests substitute their own. All of them run on worker threads
// (loadDisplayImage on the source loader's).
struct WorkspaceEngine {
    std::function<PreparedCompressionSource(const QString& source)> prepareSource;
    std::function<CompressionResult(const PreparedCompressionSource&, const CodecPanel&, bool ssimulacra2,
                                    bool butteraugli, const CancellationToken&)>
        compress;
    std::function<CompressionResult(const CodecPanel&, const CompressionRunner::ProgressReport&,
                                    const CompressionRunner::ProbeCompress&, const CancellationToken&)>
        searchTargetScore;
    std::function<std::optional<ButteraugliScore>(const QString& reference, const QString& decoded,
                                                  const CancellationToken&)>
        computeButteraugli;
    std::function<std::optional<DisplayImage>(const QString& file)> loadDisplayImage;
    std::function<void(const PreparedCompressionSource&)> removePreparedSource;
    std::function<QString(const QString& tool, const QStringList& arguments, const CancellationToken&)> runTool;
    // Whether every tool the codec's encode and decode start is installed.
    // When set, a new workspace's default panels whose tools are missing
    // start with an installed codec instead (the standard set looks them up).
    std::function<bool(CompressionCodec)> codecToolsInstalled;

    static WorkspaceEngine standard();
};

// ExifTool's report without the lines that only describe the file on disk.
QString parseExifToolOutput(const QString& output);

// The four panels every new workspace starts with.
std::array<CodecPanel, 4> defaultPanels();

// The default panels with each one whose tools are missing switched to the
// first codec (in picker order) whose tools are installed and that no other
// panel shows (else the first installed one); a panel stays as it is when
// no codec can run. `notes` gets one line per switched panel.
std::array<CodecPanel, 4> defaultPanelsForInstalledTools(const std::function<bool(CompressionCodec)>& installed,
                                                         QStringList* notes = nullptr);

// A cancellable job of the workspace (a generate-all run, a pending automatic
// regeneration). Cancelling cancels every engine call it started.
class WorkspaceTask {
public:
    void cancel();
    bool isCancelled() const { return token_.isCancelled(); }
    const CancellationToken& token() const { return token_; }

private:
    friend class Workspace;
    CancellationToken token_;
    QTimer* timer_ = nullptr;  // the delay of an automatic regeneration
};
using WorkspaceTaskHandle = std::shared_ptr<WorkspaceTask>;

struct WorkspaceState {
    QString tabTitle;
    bool isActive = false;
    RateControlMode rateControlMode = RateControlMode::manual;
    double targetScore = 85;
    std::optional<QString> sourceURL;
    std::optional<DisplayImage> sourceImage;
    int64_t sourceFileSize = 0;
    std::optional<SourceImageMetadata> sourceMetadata;
    bool isRunning = false;
    QString statusMessage = QStringLiteral("Choose an image to begin.");
    std::optional<QString> loadErrorMessage;
    double zoom = 1.0;
    int displayedImageScalePercent = 100;
    QSizeF panOffset;
    double comparisonX = 0.5;
    double comparisonY = 0.5;
    bool isShowingOriginal = false;
    bool isShowingDifference = false;
    int differenceGain = 2;
    int sourceGeneration = 0;
    int canvasCommandToken = 0;
    std::array<CodecPanel, 4> panels = defaultPanels();

    bool sourceIsJPEG() const { return sourceMetadata && sourceMetadata->isJPEG; }
    bool sourceHasHDRGainMap() const { return sourceMetadata && sourceMetadata->hasHDRGainMap; }
    std::optional<int64_t> sourcePixelCount() const;
    bool usesTransparencyBackground() const { return sourceMetadata && sourceMetadata->hasAlpha.value_or(false); }
};

class Workspace final : public QObject {
    Q_OBJECT
public:
    Workspace(std::function<WorkspaceSettings()> settings, RateControlMode mode, WorkspaceEngine engine = {},
              TemporaryDirectoryManager& manager = TemporaryDirectoryManager::shared(), QObject* parent = nullptr);
    ~Workspace() override;

    const WorkspaceState& state() const { return state_; }
    const TemporaryFileCleanupBag& temporaryFiles() const { return temporaryFiles_; }
    const WorkspaceTaskHandle& generateTask() const { return generateTask_; }
    const WorkspaceTaskHandle& autoRegenerateTask() const { return autoRegenerateTask_; }

    // ---- edits from the views (each notifies and runs the change reactions)
    void editPanel(int index, const std::function<void(CodecPanel&)>& edit);
    void setRateControlMode(RateControlMode mode);
    // Stores the slider value rounded to the nearest whole number.
    void setTargetScore(double sliderValue);
    void setActive(bool active);
    void setTabTitle(const QString& title);
    void setShowingOriginal(bool on);
    void setShowingDifference(bool on);
    void setComparisonPoint(double x, double y);
    void setZoom(double zoom, QSizeF panOffset, int displayedScalePercent);
    void setPanOffset(QSizeF panOffset);
    void dismissLoadError();
    void setStatusMessage(const QString& message);
    void bumpCanvasCommandToken();

    // ---- commands
    void stepDifferenceGain(int delta);
    void setDifferenceGainStep(int step);
    void showOriginal();
    void showDifference();
    void hideComparisonOverlay();
    void hideDifference();
    void syncPanelRateControl();
    // Installs the seven workspace closures in the shared command registry.
    void registerWorkspaceCommands();
    void applyFoundRateParameter(const CompressionResult& result, int index);

    // ---- source and jobs
    // Decodes the file and reads its facts on a worker thread, then applies
    // the result on the main thread. A later call wins: the result of an
    // earlier one that is still running is dropped when it arrives.
    void loadSource(const QString& file);
    // True from a loadSource call until its result (success or failure) has
    // been applied.
    // startGenerateAll and generatePanel called meanwhile run once the
    // result is applied, so that they act on the source asked for before them.
    bool isLoadingSource() const { return appliedLoadRequest_ != loadRequest_; }
    // The 8-bit sRGB raster of the current source, made by the loader off the
    // main thread; null unless `image` is the current source's image.
    const QImage* preparedRaster(const QImage& image) const;
    void reportUnreadableDrop();
    void requestAutoRegenerate();
    void startGenerateAll();
    // Stops every running generate of this workspace (all panels, single
    // panels and a running automatic regeneration): their child processes
    // are terminated, the panels keep their previous results.
    void stopGenerating();
    // Waits up to `milliseconds` for the workers of every workspace's jobs
    // to finish (at quit, after their children were stopped); returns
    // whether they did.
    static bool waitForBackgroundJobs(int milliseconds);
    void generatePanel(const QUuid& panelID);
    void generateAllPanels();
    void regenerateChangedPanels();
    void postPanelProgress(const QString& message, int generation, int index);
    void applyOutcome(const CompressionTaskOutcome& outcome, int generation);
    // Copies the result's encoded file to `destination` through a temporary
    // file beside it; reports in the status message.
    void exportResult(const std::optional<CompressionResult>& result, const QString& destination);

    // Runs exiftool on the result's encoded file and hands the report (or
    // the failure) to exifToolPanel.
    void showExifToolMetadata(const CompressionResult& result);
    std::function<void(const QString& title, const QString& filename, const QString& metadata)> exifToolPanel;

    static const std::array<int, 6>& differenceGainLadder();

signals:
    // Any part of the state changed; views refresh from state().
    void changed();

private:
    struct LoadedSource;
    void applyLoadedSource(const QString& file, int request, int generation, LoadedSource loaded);
    void applyLoadResult(const QString& file, LoadedSource loaded);
    struct Job {
        int index;
        CodecPanel panel;
    };
    void notify();
    // Prepares the source for the run on a worker thread, then starts the
    // jobs on the main thread, unless the run was cancelled or its source
    // replaced meanwhile: then the prepared folder is removed and every job
    // ends as cancelled without starting.
    void runPanelJobs(std::vector<Job> jobs, const QString& sourceURL, int generation, WorkspaceTaskHandle task,
                      std::function<void()> done);
    void startPreparedJobs(std::vector<Job> jobs, std::shared_ptr<PreparedSourceHolder> holder, int generation,
                           WorkspaceTaskHandle task, std::function<void()> done);
    // Runs prepareSource on a worker thread; `ready` gets the prepared source
    // or the error's description on the main thread. It is skipped when the
    // token is cancelled before preparation begins (both arguments empty),
    // and dropped with the workspace, which removes the prepared folder.
    void prepareSourceOffMainThread(
        const QString& sourceURL, const CancellationToken& token,
        std::function<void(std::shared_ptr<PreparedSourceHolder>, std::optional<QString> error)> ready);
    static CompressionTaskOutcome cancelledOutcome(const Job& job);
    // Runs the job's engine work on a worker thread; `finished` gets the
    // outcome on the main thread (or is dropped with the workspace, whose
    // result folder is then deleted).
    void startPanelJob(const Job& job, const PreparedCompressionSource& source, int generation,
                       const CancellationToken& token, std::function<void(CompressionTaskOutcome)> finished);
    // Cancels the running jobs of panels whose settings no longer match the
    // settings the job runs with.
    void stopOutdatedJobs();
    void recomputeRunning();
    void generateAllPanelsIn(const WorkspaceTaskHandle& task);
    void regenerateChangedPanelsIn(const WorkspaceTaskHandle& task);
    QStringList signatureList() const;

    std::function<WorkspaceSettings()> settings_;
    WorkspaceEngine engine_;
    TemporaryFileCleanupBag temporaryFiles_;
    WorkspaceState state_;
    WorkspaceTaskHandle generateTask_;
    WorkspaceTaskHandle autoRegenerateTask_;
    std::map<quint64, CancellationToken> panelJobTokens_;  // per-panel jobs, cancelled with the workspace
    struct RunningJob {
        int index;
        QString signature;  // of the panel copy the job runs with
        CancellationToken token;
    };
    std::map<quint64, RunningJob> runningJobs_;  // every job whose engine work runs
    quint64 nextPanelJobID_ = 0;
    QStringList lastSignatures_;
    bool notifying_ = false;
    int loadRequest_ = 0;         // the number of the latest loadSource call
    int appliedLoadRequest_ = 0;  // the latest one whose result has arrived
    std::vector<std::function<void()>> afterLoad_;  // commands waiting for the pending load
    QImage sourceRaster_;
    qint64 sourceRasterKey_ = 0;  // cache key of the source image it was made from
};

}  // namespace vistrix
