/*
 * Holds the state of one comparison tab and runs its encodes: loading a source, preparing it,
 * encoding up to four panels and storing the results. The state is touched on the main thread
 * only; workers get copies, run on thread pools and report back through postToMain behind a
 * QPointer. A run goes from runPanelJobs through the preparation to startPanelJob and ends in
 * applyOutcome. The source generation, raised with each loaded source, tells late results from
 * current ones, and cancellation tokens stop work no longer wanted. The setters call notify, which
 * also detects edited encoder settings.
 */
#include "Workspace.h"

#include "AppSettings.h"
#include "CodecPanelView.h"
#include "CommandConsole.h"
#include "ComparisonCanvas.h"
#include "EncoderCommands.h"
#include "KeyboardCommands.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cmath>

namespace vistrix {

// ---------------------------------------------------------------- settings

WorkspaceSettings workspaceSettingsFrom(const AppSettings& settings) {
    WorkspaceSettings s;
    s.autoRegenerate = settings.autoRegenerate();
    // Only an edit outside the application can store a delay that is not a
    // finite number or is out of all reason; the wait stays a sane timer.
    const double delay = settings.autoRegenerateDelay();
    // A stored NaN or infinity becomes 1 second, a negative delay 0, and anything above a day
    // 86400. The upper end also keeps the milliseconds in requestAutoRegenerate within an int:
    // 86400 times 1000 is 86,400,000.
    s.autoRegenerateDelay = std::isfinite(delay) ? std::clamp(delay, 0.0, 86400.0) : 1.0;
    s.encodeInParallel = settings.encodeInParallel();
    return s;
}

// Reads the raw store and falls back key by key. For the delay a number is tried first, then text,
// so "2.5" gives 2.5; anything else leaves the default of WorkspaceSettings in place.
WorkspaceSettings readWorkspaceSettings(QSettings& store) {
    WorkspaceSettings s;
    auto readBool = [&](const char* key, bool fallback) {
        const QVariant v = store.value(key);
        if (v.typeId() == QMetaType::Bool) return v.toBool();
        // INI-style stores give text back; only the two words count.
        if (v.typeId() == QMetaType::QString) {
            if (v.toString() == "true") return true;
            if (v.toString() == "false") return false;
        }
        return fallback;
    };
    s.autoRegenerate = readBool("autoRegenerate", false);
    s.encodeInParallel = readBool("encodeInParallel", true);
    const QVariant delay = store.value("autoRegenerateDelay");
    if (auto d = numberAsDouble(delay)) s.autoRegenerateDelay = *d;
    else if (delay.typeId() == QMetaType::QString) {
        bool ok = false;
        const double v = delay.toString().toDouble(&ok);
        if (ok) s.autoRegenerateDelay = v;
    }
    return s;
}

// ---------------------------------------------------------------- engine

WorkspaceEngine WorkspaceEngine::standard() {
    // Binds the real implementations. A caller may pass an engine with other functions instead,
    // but it must set compress: the constructor replaces an engine without it by this one as a
    // whole.
    WorkspaceEngine e;
    e.prepareSource = [](const QString& source) { return vistrix::prepareSource(source); };
    e.compress = [](const PreparedCompressionSource& source, const CodecPanel& panel, bool ssim, bool butter,
                    const CancellationToken& token) {
        return CompressionRunner::compress(source, panel, ssim, butter, token);
    };
    e.searchTargetScore = [](const CodecPanel& panel, const CompressionRunner::ProgressReport& progress,
                             const CompressionRunner::ProbeCompress& probe, const CancellationToken& token) {
        return CompressionRunner::searchTargetScore(panel, progress, probe, token);
    };
    e.computeButteraugli = [](const QString& reference, const QString& decoded, const CancellationToken& token) {
        return CompressionRunner::computeButteraugli(reference, decoded, token);
    };
    e.loadDisplayImage = [](const QString& file) { return vistrix::loadDisplayImage(file, std::nullopt, std::nullopt); };
    e.removePreparedSource = [](const PreparedCompressionSource& source) { removeTemporaryDirectory(source); };
    e.runTool = [](const QString& tool, const QStringList& arguments, const CancellationToken& token) {
        return vistrix::runTool(tool, arguments, token);
    };
    e.codecToolsInstalled = [](CompressionCodec codec) {
        const QStringList tools = codecTools(codec);
        return std::all_of(tools.begin(), tools.end(), [](const QString& t) { return isToolAvailable(t); });
    };
    return e;
}

// Drops the fields that describe the file on disk and keeps the rest. The name is the trimmed text
// before the first colon, so "File Size   : 3 MB" is dropped, and further colons in a time value
// do not matter. A line without a colon is compared whole.
QString parseExifToolOutput(const QString& output) {
    static const QStringList excluded{"File Name",
                                      "Directory",
                                      "File Size",
                                      "File Modification Date/Time",
                                      "File Access Date/Time",
                                      "File Inode Change Date/Time",
                                      "File Permissions"};
    auto isNewline = [](QChar c) {
        return (c.unicode() >= 0x0A && c.unicode() <= 0x0D) || c.unicode() == 0x85 || c.unicode() == 0x2028 ||
               c.unicode() == 0x2029;
    };
    auto isTrimmed = [&](QChar c) {
        return isNewline(c) || c == QChar('\t') || c.category() == QChar::Separator_Space;
    };
    auto trim = [&](const QString& text) {
        qsizetype a = 0, b = text.size();
        while (a < b && isTrimmed(text[a])) ++a;
        while (b > a && isTrimmed(text[b - 1])) --b;
        return text.mid(a, b - a);
    };
    QStringList kept;
    qsizetype start = 0;
    // Runs one step past the last character so that the final line is taken even without a line
    // break. CR LF counts as two breaks and leaves an empty line between, which is kept.
    for (qsizetype i = 0; i <= output.size(); ++i) {
        if (i < output.size() && !isNewline(output[i])) continue;
        const QString line = output.mid(start, i - start);
        start = i + 1;
        const qsizetype colon = line.indexOf(':');
        if (!excluded.contains(trim(colon < 0 ? line : line.left(colon)))) kept << line;
    }
    return trim(kept.join('\n'));
}

std::array<CodecPanel, 4> defaultPanels() {
    return {makePanel(CompressionCodec::jpegXL, 85, 7), makePanel(CompressionCodec::avif, 79, 6),
            makePanel(CompressionCodec::webP, 85, 5), makePanel(CompressionCodec::jpegli, 82, 5)};
}

// Replaces each default codec whose tools are missing, preferring an installed codec that no other
// panel shows and otherwise taking the first installed one. With only WebP installed, panel 1
// finds it taken by panel 3 and falls back to it all the same, so all four panels end up with
// WebP. With nothing installed the defaults stay and no note is written.
std::array<CodecPanel, 4> defaultPanelsForInstalledTools(const std::function<bool(CompressionCodec)>& installed,
                                                         QStringList* notes) {
    std::array<CodecPanel, 4> panels = defaultPanels();
    for (size_t i = 0; i < panels.size(); ++i) {
        const CompressionCodec wanted = panels[i].codec;
        if (installed(wanted)) continue;
        auto shownElsewhere = [&](CompressionCodec c) {
            for (size_t j = 0; j < panels.size(); ++j)
                if (j != i && panels[j].codec == c) return true;
            return false;
        };
        std::optional<CompressionCodec> choice, firstInstalled;
        for (CompressionCodec c : allCodecs()) {
            if (c == wanted || !installed(c)) continue;
            if (!firstInstalled) firstInstalled = c;
            if (!shownElsewhere(c)) {
                choice = c;
                break;
            }
        }
        if (!choice) choice = firstInstalled;
        if (!choice) continue;
        codecDidChange(panels[i], *choice);
        panels[i].codec = *choice;
        if (notes) {
            const QStringList tools = codecTools(wanted);
            *notes << "# Panel " + QString::number(i + 1) + " starts with " + displayName(*choice) + ": " +
                          displayName(wanted) + " needs " + tools.join(QStringLiteral(" and ")) +
                          (tools.size() == 1 ? QStringLiteral(", which is") : QStringLiteral(", which are")) +
                          " not installed.";
        }
    }
    return panels;
}

// Stops a run in either phase: the token ends work already started, the timer a start that is
// still waiting. timer_ is null once the timer has fired.
void WorkspaceTask::cancel() {
    token_.cancel();
    if (timer_) timer_->stop();
}

// Widened before multiplying: 60000 by 60000 pixels is 3,600,000,000, more than a 32-bit int
// holds.
std::optional<int64_t> WorkspaceState::sourcePixelCount() const {
    if (!sourceMetadata) return std::nullopt;
    return int64_t(sourceMetadata->pixelWidth) * sourceMetadata->pixelHeight;
}

// stepDifferenceGain and setDifferenceGainStep work on positions 0 to 5 of this list, so their
// limits must change with its length.
const std::array<int, 6>& Workspace::differenceGainLadder() {
    static const std::array<int, 6> ladder{1, 2, 4, 8, 16, 32};
    return ladder;
}

// ---------------------------------------------------------------- helpers

namespace {

// Encodes may block for minutes; they get a pool of their own so that four
// panels always run side by side.
QThreadPool& jobPool() {
    // Never deleted, so no pool destructor waits for running encodes at exit;
    // waitForBackgroundJobs does the waiting, with a time limit.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(16);
        return p;
    }();
    return *pool;
}

// Rethrows the stored exception to sort it by type. The application's own types come before
// std::exception, which would catch them first if they derive from it.
QString errorDescription(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CompressionError& e) {
        return e.errorDescription();
    } catch (const FileSystemError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Queued even when called on the main thread, so the work runs from the event loop and not inside
// the caller. Workers reach the workspace through it alone.
void postToMain(std::function<void()> work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

}  // namespace

// Removes the prepared source when the last job of a run lets go of it.
struct PreparedSourceHolder {
    PreparedCompressionSource source;
    std::function<void(const PreparedCompressionSource&)> remove;
    // Works once: remove is cleared after the first call, so an early release and the destructor
    // cannot both delete the folder. Copying is forbidden for the same reason.
    void release() {
        if (remove) remove(source);
        remove = nullptr;
    }
    PreparedSourceHolder() = default;
    PreparedSourceHolder(const PreparedSourceHolder&) = delete;
    PreparedSourceHolder& operator=(const PreparedSourceHolder&) = delete;
    ~PreparedSourceHolder() { release(); }
};

namespace {

std::shared_ptr<PreparedSourceHolder> makePreparedSourceHolder(
    PreparedCompressionSource source, std::function<void(const PreparedCompressionSource&)> remove) {
    auto holder = std::make_shared<PreparedSourceHolder>();
    holder->source = std::move(source);
    holder->remove = std::move(remove);
    return holder;
}

}  // namespace

// ---------------------------------------------------------------- workspace

Workspace::Workspace(std::function<WorkspaceSettings()> settings, RateControlMode mode, WorkspaceEngine engine,
                     TemporaryDirectoryManager& manager, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      engine_(engine.compress ? std::move(engine) : WorkspaceEngine::standard()),
      temporaryFiles_(manager) {
    state_.rateControlMode = mode;
    state_.tabTitle = QStringLiteral("Untitled");
    if (engine_.codecToolsInstalled) {
        QStringList notes;
        state_.panels = defaultPanelsForInstalledTools(engine_.codecToolsInstalled, &notes);
        // Each switch is told once per run, not for every new tab.
        static QSet<QString> told;
        for (const QString& note : notes) {
            if (told.contains(note)) continue;
            told.insert(note);
            CommandConsoleStore& console = CommandConsoleStore::shared();
            console.finishEntry(console.beginEntry(note), 0, QString());
        }
    }
    syncPanelRateControl();
    lastSignatures_ = signatureList();
}

// Asks the jobs to stop but does not wait for them. Their closures hold a QPointer, so a result
// that arrives later is dropped and its folder deleted in startPanelJob. The results the panels
// still hold are removed here.
Workspace::~Workspace() {
    if (generateTask_) generateTask_->cancel();
    if (autoRegenerateTask_) autoRegenerateTask_->cancel();
    for (const auto& [id, token] : panelJobTokens_) token.cancel();
    for (const auto& [id, job] : runningJobs_) job.token.cancel();
    for (auto& panel : state_.panels)
        if (panel.result) removeWorkDirectory(*panel.result);
}

QStringList Workspace::signatureList() const {
    QStringList list;
    for (const auto& p : state_.panels) list << panelSettingsSignature(p);
    return list;
}

// Compares the encoder settings of the panels with those seen last time. Only a difference stops
// outdated jobs and restarts the automatic delay, so panning or zooming costs no encode. The new
// list is stored first, so that a nested call does not react to the same change twice.
void Workspace::notify() {
    const QStringList signatures = signatureList();
    if (signatures != lastSignatures_) {
        lastSignatures_ = signatures;
        stopOutdatedJobs();
        requestAutoRegenerate();
    }
    emit changed();
}

// Cancels a job whose panel no longer has the settings it was started with; jobs of unchanged
// panels go on. The entries stay in runningJobs_ until the jobs report back.
void Workspace::stopOutdatedJobs() {
    for (const auto& [id, job] : runningJobs_) {
        if (job.signature != panelSettingsSignature(state_.panels[size_t(job.index)])) job.token.cancel();
    }
}

void Workspace::editPanel(int index, const std::function<void(CodecPanel&)>& edit) {
    if (index < 0 || index >= 4) return;
    edit(state_.panels[size_t(index)]);
    notify();
}

void Workspace::setRateControlMode(RateControlMode mode) {
    if (state_.rateControlMode == mode) return;
    state_.rateControlMode = mode;
    syncPanelRateControl();
}

// Whole numbers only, so that moving the slider within one step causes no new run. 72.4 becomes 72
// and, if 72 is already set, nothing happens; 72.5 becomes 73.
void Workspace::setTargetScore(double sliderValue) {
    const double rounded = std::round(sliderValue);  // halves away from zero
    if (rounded == state_.targetScore) return;
    state_.targetScore = rounded;
    syncPanelRateControl();
}

// The keyboard registry is shared, so the workspace that becomes active overwrites the commands of
// the one before. A workspace left behind drops its overlays and does not show them when it
// returns.
void Workspace::setActive(bool active) {
    if (state_.isActive == active) return;
    state_.isActive = active;
    if (active) registerWorkspaceCommands();
    if (!active) {
        state_.isShowingOriginal = false;
        state_.isShowingDifference = false;
    }
    notify();
}

void Workspace::setTabTitle(const QString& title) {
    state_.tabTitle = title;
    notify();
}
void Workspace::setShowingOriginal(bool on) {
    state_.isShowingOriginal = on;
    notify();
}
void Workspace::setShowingDifference(bool on) {
    state_.isShowingDifference = on;
    notify();
}
void Workspace::setComparisonPoint(double x, double y) {
    state_.comparisonX = x;
    state_.comparisonY = y;
    notify();
}
void Workspace::setZoom(double zoom, QSizeF panOffset, int displayedScalePercent) {
    state_.zoom = zoom;
    state_.panOffset = panOffset;
    state_.displayedImageScalePercent = displayedScalePercent;
    notify();
}
void Workspace::setPanOffset(QSizeF panOffset) {
    state_.panOffset = panOffset;
    notify();
}
void Workspace::dismissLoadError() {
    state_.loadErrorMessage.reset();
    notify();
}
void Workspace::setStatusMessage(const QString& message) {
    state_.statusMessage = message;
    notify();
}
void Workspace::bumpCanvasCommandToken() {
    state_.canvasCommandToken += 1;
    notify();
}

// A gain not on the ladder counts as position 1, which is gain 2. From gain 8, position 3, a delta
// of 1 gives 16; at 32 a further step up stays at 32. The sum is formed in long long so that an
// extreme delta cannot overflow.
void Workspace::stepDifferenceGain(int delta) {
    const auto& ladder = differenceGainLadder();
    auto it = std::find(ladder.begin(), ladder.end(), state_.differenceGain);
    const int current = it == ladder.end() ? 1 : int(it - ladder.begin());
    const long long wanted = (long long)current + delta;
    const int step = int(std::clamp<long long>(wanted, 0, 5));
    state_.differenceGain = ladder[size_t(step)];
    notify();
}

void Workspace::setDifferenceGainStep(int step) {
    if (step < 0 || step > 5) return;
    state_.differenceGain = differenceGainLadder()[size_t(step)];
    notify();
}

void Workspace::showOriginal() {
    state_.isShowingDifference = false;
    state_.isShowingOriginal = true;
    notify();
}
void Workspace::showDifference() {
    state_.isShowingOriginal = false;
    state_.isShowingDifference = true;
    notify();
}
void Workspace::hideComparisonOverlay() {
    state_.isShowingOriginal = false;
    state_.isShowingDifference = false;
    notify();
}
void Workspace::hideDifference() {
    state_.isShowingDifference = false;
    notify();
}

// Copies mode and target score to all panels before a single notify, so a change of mode asks for
// one automatic run, not four.
void Workspace::syncPanelRateControl() {
    for (auto& p : state_.panels) {
        p.rateControlMode = state_.rateControlMode;
        p.targetScore = state_.targetScore;
    }
    notify();
}

void Workspace::registerWorkspaceCommands() {
    auto& r = KeyboardCommandRegistry::shared();
    // The registry can outlive the workspace; through the QPointer a command left behind by a
    // closed one does nothing.
    QPointer<Workspace> self(this);
    r.generate = [self] { if (self) self->startGenerateAll(); };
    r.showOriginal = [self] { if (self) self->showOriginal(); };
    r.showDifference = [self] { if (self) self->showDifference(); };
    r.hideComparisonOverlay = [self] { if (self) self->hideComparisonOverlay(); };
    r.hideDifference = [self] { if (self) self->hideDifference(); };
    r.stepDifferenceGain = [self](int delta) { if (self) self->stepDifferenceGain(delta); };
    r.setDifferenceGainStep = [self](int step) { if (self) self->setDifferenceGainStep(step); };
}

// Writes the value a target search settled on back into the panel, so that its settings match the
// result it holds. It does not call notify; applyOutcome does so once the whole outcome is stored.
void Workspace::applyFoundRateParameter(const CompressionResult& result, int index) {
    if (index < 0 || index >= 4) return;
    auto& panel = state_.panels[size_t(index)];
    if (result.foundQuality) panel.quality = *result.foundQuality;
    if (result.foundDistance) panel.distance = *result.foundDistance;
}

// ---------------------------------------------------------------- source loading

struct Workspace::LoadedSource {
    std::optional<DisplayImage> image;
    int64_t fileSize = 0;
    SourceImageMetadata metadata;
    QImage raster;
};

namespace {

// Source decodes get their own thread so that a large picture never waits
// behind encodes (nor they behind it).
QThreadPool& loadPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return *pool;
}

}  // namespace

void Workspace::loadSource(const QString& file) {
    // Requests are numbered and applyLoadedSource accepts only the newest. Opening A and then B
    // gives 1 and 2, so A is dropped even if it finishes last. The worker uses copies and touches
    // the workspace only in the posted closure.
    const int request = ++loadRequest_;
    const int generation = state_.sourceGeneration;
    QPointer<Workspace> guard(this);
    auto decode = engine_.loadDisplayImage;
    loadPool().start([guard, decode, file, request, generation] {
        LoadedSource loaded;
        try {
            loaded.image = decode ? decode(file) : std::nullopt;
            if (loaded.image) {
                const QFileInfo info(file);
                loaded.fileSize = info.exists() ? int64_t(info.size()) : 0;
                // The decode above already knows the colour profile; the
                // file is not decoded a second time for its name.
                const QSizeF fallback = loaded.image->displaySize;
                loaded.metadata =
                    readSourceMetadata(file, fallback.width(), fallback.height(), loaded.image->image.colorSpace());
                loaded.raster = rasterize(*loaded.image);
            }
        } catch (...) {
            loaded = LoadedSource{};  // reported as a file that could not be read
        }
        postToMain([guard, file, request, generation, loaded = std::move(loaded)]() mutable {
            if (guard) guard->applyLoadedSource(file, request, generation, std::move(loaded));
        });
    });
}

// Answers only for the loaded source, recognised by its cache key; for another image the result is
// null. The pointer leads to a member that the next load overwrites, so it must not be kept.
const QImage* Workspace::preparedRaster(const QImage& image) const {
    if (sourceRaster_.isNull() || image.isNull() || image.cacheKey() != sourceRasterKey_) return nullptr;
    return &sourceRaster_;
}

void Workspace::applyLoadedSource(const QString& file, int request, int generation, LoadedSource loaded) {
    // A later load was asked for (or has been applied) since this one began.
    if (request != loadRequest_ || generation != state_.sourceGeneration) return;
    appliedLoadRequest_ = request;
    applyLoadResult(file, std::move(loaded));
    // The list is emptied before its commands run, so one that queues itself again lands in the
    // new list and is not run in this loop. The commands also run after a failed load and then
    // work with the earlier source, if there is one.
    const std::vector<std::function<void()>> waiting = std::exchange(afterLoad_, {});
    for (const auto& command : waiting) command();
}

void Workspace::applyLoadResult(const QString& file, LoadedSource loaded) {
    const QString name = QFileInfo(file).fileName();
    std::optional<DisplayImage>& image = loaded.image;
    // A failed load leaves the current source, its results and its generation alone, so encodes in
    // progress still count.
    if (!image) {
        state_.statusMessage = "Could not load " + name + ".";
        state_.loadErrorMessage = QString::fromUtf8("\u201C") + name +
                                  QString::fromUtf8("\u201D could not be read as an image. Choose a still image in a "
                                                    "format this system supports, such as PNG, JPEG, TIFF, or HEIC.");
        notify();
        return;
    }
    state_.sourceURL = file;
    state_.tabTitle = name;
    state_.sourceImage = std::move(image);
    sourceRaster_ = std::move(loaded.raster);
    sourceRasterKey_ = state_.sourceImage->image.cacheKey();
    state_.sourceFileSize = loaded.fileSize;
    state_.sourceMetadata = std::move(loaded.metadata);
    state_.zoom = 1.0;
    state_.panOffset = QSizeF(0, 0);
    state_.comparisonX = 0.5;
    state_.comparisonY = 0.5;
    state_.statusMessage = "Loaded " + name + ".";
    // From here on outcomes for the earlier source fail the generation test in applyOutcome: they
    // are dropped and their folders deleted, even where a job did not stop in time.
    state_.sourceGeneration += 1;
    if (generateTask_) generateTask_->cancel();
    generateTask_.reset();
    if (autoRegenerateTask_) autoRegenerateTask_->cancel();
    state_.isRunning = false;
    // The lossless transcode flag survives only for a JPEG without an HDR gain map. For other
    // sources it is cleared, which may change a panel's signature.
    const bool keepsTranscode = state_.sourceMetadata->isJPEG && !state_.sourceMetadata->hasHDRGainMap;
    for (auto& panel : state_.panels) {
        if (panel.result) removeWorkDirectory(*panel.result);
        panel.result.reset();
        panel.errorMessage.reset();
        panel.progressMessage.reset();
        panel.isRunning = false;
        if (!keepsTranscode) panel.isJPEGLosslessTranscode = false;
    }
    // The explicit request below covers the signature change the reset may
    // have made.
    lastSignatures_ = signatureList();
    requestAutoRegenerate();
    emit changed();
}

void Workspace::reportUnreadableDrop() {
    state_.statusMessage = QStringLiteral("Could not read the dropped item.");
    state_.loadErrorMessage = QStringLiteral(
        "The dropped item could not be read as a file. Drop a still image file, such as PNG, JPEG, TIFF, or HEIC.");
    notify();
}

void Workspace::exportResult(const std::optional<CompressionResult>& result, const QString& destination) {
    if (!result || destination.isEmpty()) return;
    const QFileInfo dest(destination);
    // The copy goes to a hidden file in the destination folder, so that the rename stays within
    // that folder and a reader finds the old file or the complete new one, not half a copy. The
    // UUID keeps two exports of the same name apart.
    const QString temporary = dest.absoluteDir().filePath(
        "." + dest.fileName() + "." + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".tmp");
    QString failure;
    if (!QFile::copy(result->encodedURL, temporary)) {
        failure = "The file couldn\u2019t be copied to " + dest.absolutePath() + ".";
    } else if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(destination).constData()) != 0) {
        // rename replaces an existing destination atomically.
        failure = "The file couldn\u2019t be saved as " + dest.fileName() + ": " + QString::fromLocal8Bit(strerror(errno));
    }
    QFile::remove(temporary);
    state_.statusMessage = failure.isEmpty() ? "Exported " + dest.fileName() + "." : "Export failed: " + failure;
    notify();
}

// ---------------------------------------------------------------- inspection

void Workspace::showExifToolMetadata(const CompressionResult& result) {
    QPointer<Workspace> guard(this);
    auto run = engine_.runTool;
    const QString path = result.encodedURL;
    const QString codec = rawValue(result.codec);
    // Not tied to the source generation and never cancelled.
    jobPool().start([guard, run, path, codec] {
        QString title = codec + " Metadata", text;
        try {
            text = parseExifToolOutput(run("exiftool", {path}, CancellationToken()));
        } catch (...) {
            title = QStringLiteral("ExifTool Failed");
            text = errorDescription(std::current_exception());
        }
        // The callback is looked up only now, on the main thread, since the workspace may have
        // closed or may have no panel set. A failure uses the same path, with the error text in
        // place of the metadata.
        postToMain([guard, title, path, text] {
            if (guard && guard->exifToolPanel) guard->exifToolPanel(title, QFileInfo(path).fileName(), text);
        });
    });
}

// ---------------------------------------------------------------- jobs

void Workspace::requestAutoRegenerate() {
    // The wait starts again at each change, so a series of quick edits ends in one run. The cancel
    // comes before the setting is read, so it takes effect even when the option is now off. It
    // also ends a run this task has already begun, as the jobs follow its token.
    if (autoRegenerateTask_) autoRegenerateTask_->cancel();
    const WorkspaceSettings settings = settings_();
    if (!settings.autoRegenerate) return;
    if (!state_.sourceURL) return;
    auto task = std::make_shared<WorkspaceTask>();
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    task->timer_ = timer;
    std::weak_ptr<WorkspaceTask> weak = task;
    connect(timer, &QTimer::timeout, this, [this, weak, timer] {
        timer->deleteLater();
        auto task = weak.lock();
        if (!task) return;
        task->timer_ = nullptr;
        if (task->isCancelled()) return;
        regenerateChangedPanelsIn(task);
    });
    autoRegenerateTask_ = task;
    // A delay of 1.5 becomes 1500 ms. Even 0 goes through the event loop, so the run does not
    // start inside the notify that asked for it.
    timer->start(int(std::max(0.0, settings.autoRegenerateDelay) * 1000.0));
}

// During a load the command waits for the new source instead of encoding the old one. While a run
// is on it is ignored, not queued.
void Workspace::startGenerateAll() {
    if (isLoadingSource()) {
        afterLoad_.push_back([this] { startGenerateAll(); });
        return;
    }
    if (state_.isRunning) return;
    auto task = std::make_shared<WorkspaceTask>();
    generateTask_ = task;
    generateAllPanelsIn(task);
}

// Covers a full run, an automatic run and single panels. The running flags are not cleared here:
// the cancelled jobs still report back, and those reports clear them.
void Workspace::stopGenerating() {
    if (!state_.isRunning) return;
    if (generateTask_) generateTask_->cancel();
    if (autoRegenerateTask_) autoRegenerateTask_->cancel();
    for (const auto& [id, token] : panelJobTokens_) token.cancel();
    for (const auto& [id, job] : runningJobs_) job.token.cancel();
    state_.statusMessage = QStringLiteral("Stopped.");
    notify();
}

// Returns false when the time runs out. If the main thread is the one waiting, results posted by
// finished jobs are still queued on return. Source loads use another pool and are not waited for.
bool Workspace::waitForBackgroundJobs(int milliseconds) { return jobPool().waitForDone(milliseconds); }

void Workspace::generateAllPanels() { generateAllPanelsIn(std::make_shared<WorkspaceTask>()); }
void Workspace::regenerateChangedPanels() { regenerateChangedPanelsIn(std::make_shared<WorkspaceTask>()); }

void Workspace::generateAllPanelsIn(const WorkspaceTaskHandle& task) {
    if (!state_.sourceURL) return;
    const int generation = state_.sourceGeneration;
    state_.isRunning = true;
    state_.statusMessage = QStringLiteral("Encoding all panels...");
    std::vector<Job> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back({i, state_.panels[size_t(i)]});
    for (auto& panel : state_.panels) {
        panel.errorMessage.reset();
        panel.progressMessage.reset();
        panel.isRunning = true;
    }
    notify();
    // A source loaded in the meantime has already cleared the flag and may have a run of its own,
    // so a run of an older generation must leave it alone.
    runPanelJobs(std::move(jobs), *state_.sourceURL, generation, task, [this, generation] {
        if (state_.sourceGeneration == generation) state_.isRunning = false;
        notify();
    });
}

void Workspace::regenerateChangedPanelsIn(const WorkspaceTaskHandle& task) {
    if (!state_.sourceURL) return;
    const int generation = state_.sourceGeneration;
    std::vector<Job> jobs;
    for (int i = 0; i < 4; ++i) {
        const auto& panel = state_.panels[size_t(i)];
        // Picks panels without a result or with one made from other settings. If all four have
        // results and only panel 2 was edited, one job goes out and the other three results stay.
        if (!panel.result || panel.result->settingsSignature != panelSettingsSignature(panel))
            jobs.push_back({i, panel});
    }
    if (jobs.empty()) return;
    state_.isRunning = true;
    state_.statusMessage = QStringLiteral("Regenerating changed panels...");
    for (const auto& job : jobs) {
        auto& panel = state_.panels[size_t(job.index)];
        panel.errorMessage.reset();
        panel.progressMessage.reset();
        panel.isRunning = true;
    }
    notify();
    runPanelJobs(std::move(jobs), *state_.sourceURL, generation, task, [this, generation] {
        if (state_.sourceGeneration == generation) state_.isRunning = false;
        notify();
    });
}

// Stands in for a job that did not run, so that its panel still gets the outcome that clears its
// running flag.
CompressionTaskOutcome Workspace::cancelledOutcome(const Job& job) {
    CompressionTaskOutcome outcome;
    outcome.index = job.index;
    outcome.codecName = rawValue(job.panel.codec);
    outcome.wasCancelled = true;
    return outcome;
}

// ready gets a holder, an error, or neither when the token was cancelled before the work began;
// the callers treat the last as a cancellation. It runs on the main thread and not at all once the
// workspace is gone, which is why the callers may capture this.
void Workspace::prepareSourceOffMainThread(
    const QString& sourceURL, const CancellationToken& token,
    std::function<void(std::shared_ptr<PreparedSourceHolder>, std::optional<QString> error)> ready) {
    QPointer<Workspace> guard(this);
    auto prepare = engine_.prepareSource;
    auto remove = engine_.removePreparedSource;
    jobPool().start([guard, prepare, remove, sourceURL, token, ready = std::move(ready)]() mutable {
        std::shared_ptr<PreparedSourceHolder> holder;
        std::optional<QString> error;
        if (!token.isCancelled()) {
            try {
                holder = makePreparedSourceHolder(prepare(sourceURL), remove);
            } catch (...) {
                error = errorDescription(std::current_exception());
            }
        }
        // Should the workspace be gone, the holder goes with this call and
        // removes the folder.
        postToMain([guard, holder = std::move(holder), error = std::move(error), ready = std::move(ready)]() mutable {
            if (guard) ready(std::move(holder), std::move(error));
        });
    });
}

// Prepares the source once for all jobs and then starts them. While the workspace lives, each job
// gets one outcome and done is called once on every path; otherwise a panel would stay marked as
// running.
void Workspace::runPanelJobs(std::vector<Job> jobs, const QString& sourceURL, int generation,
                             WorkspaceTaskHandle task, std::function<void()> done) {
    auto list = std::make_shared<std::vector<Job>>(std::move(jobs));
    prepareSourceOffMainThread(
        sourceURL, task->token(),
        [this, list, generation, task, done](std::shared_ptr<PreparedSourceHolder> holder,
                                             std::optional<QString> error) {
            if (error) {
                for (const auto& job : *list) {
                    CompressionTaskOutcome outcome;
                    outcome.index = job.index;
                    outcome.codecName = rawValue(job.panel.codec);
                    outcome.errorMessage = error;
                    applyOutcome(outcome, generation);
                }
                done();
                return;
            }
            if (!holder || task->isCancelled() || state_.sourceGeneration != generation) {
                if (holder) holder->release();
                for (const auto& job : *list) applyOutcome(cancelledOutcome(job), generation);
                done();
                return;
            }
            startPreparedJobs(std::move(*list), std::move(holder), generation, task, done);
        });
}

void Workspace::startPreparedJobs(std::vector<Job> jobs, std::shared_ptr<PreparedSourceHolder> holder,
                                  int generation, WorkspaceTaskHandle task, std::function<void()> done) {
    if (settings_().encodeInParallel) {
        // A plain counter is enough, as the outcome callbacks run on the main thread. With 3 jobs
        // it goes from 3 to 0, and the last callback releases the source and calls done. The
        // callers therefore pass at least one job.
        auto remaining = std::make_shared<size_t>(jobs.size());
        for (const auto& job : jobs) {
            // The holder sits in the callback, which the worker carries along, so the prepared
            // files outlast the jobs reading them even if the workspace closes.
            startPanelJob(job, holder->source, generation, task->token(),
                          [this, generation, remaining, holder, done](CompressionTaskOutcome outcome) mutable {
                              applyOutcome(outcome, generation);
                              if (--*remaining == 0) {
                                  holder->release();
                                  done();
                              }
                          });
        }
        return;
    }
    // Serial: one job after another; after a cancellation the jobs not yet
    // started end as cancelled without running.
    auto list = std::make_shared<std::vector<Job>>(std::move(jobs));
    // The function calls itself through the callbacks of its jobs. It refers to itself weakly,
    // because a strong reference would form a cycle that keeps the holder, and with it the
    // prepared folder, for good.
    auto step = std::make_shared<std::function<void(size_t)>>();
    *step = [this, list, holder, generation, task, done, weakStep = std::weak_ptr(step)](size_t i) {
        auto self = weakStep.lock();
        if (i >= list->size()) {
            holder->release();
            done();
            return;
        }
        const Job& job = (*list)[i];
        if (task->isCancelled()) {
            applyOutcome(cancelledOutcome(job), generation);
            (*self)(i + 1);
            return;
        }
        startPanelJob(job, holder->source, generation, task->token(),
                      [this, generation, self, i](CompressionTaskOutcome outcome) {
                          applyOutcome(outcome, generation);
                          (*self)(i + 1);
                      });
    };
    // The chain keeps itself alive through the pending job's closure.
    auto start = step;
    (*start)(0);
    step.reset();
}

void Workspace::startPanelJob(const Job& job, const PreparedCompressionSource& source, int generation,
                              const CancellationToken& runToken, std::function<void(CompressionTaskOutcome)> finished) {
    QPointer<Workspace> guard(this);
    WorkspaceEngine engine = engine_;
    // The job's own token follows the run's and is also cancelled when its
    // panel's settings change while it runs (also before it starts, when it
    // waits for its turn in a serial run).
    CancellationToken token;
    token.setExternalCheck([runToken] { return runToken.isCancelled(); });
    const QString signature = panelSettingsSignature(job.panel);
    // The panel may have been edited during the preparation, before the job was in runningJobs_
    // where stopOutdatedJobs looks. The token is then cancelled in advance and the job ends as
    // cancelled at its first check.
    if (signature != panelSettingsSignature(state_.panels[size_t(job.index)])) token.cancel();
    const quint64 jobID = nextPanelJobID_++;
    runningJobs_.emplace(jobID, RunningJob{job.index, signature, token});
    // The entry is erased before the outcome is applied. A found quality may change the panel's
    // signature, and the notify in applyOutcome would otherwise treat this finished job as
    // outdated.
    finished = [this, guard, jobID, finished = std::move(finished)](CompressionTaskOutcome outcome) {
        if (guard) runningJobs_.erase(jobID);
        finished(std::move(outcome));
    };
    // What the worker needs is copied into the closure, the engine included, since the workspace
    // may be gone while it runs.
    jobPool().start([job, source, generation, token, guard, engine, finished = std::move(finished)]() mutable {
        CompressionTaskOutcome outcome;
        outcome.index = job.index;
        outcome.codecName = rawValue(job.panel.codec);
        try {
            token.throwIfCancelled();
            CompressionResult result;
            if (job.panel.rateControlMode == RateControlMode::targetScore) {
                const int index = job.index;
                auto progress = [guard, generation, index](const QString& message) {
                    postToMain([guard, message, generation, index] {
                        if (guard) guard->postPanelProgress(message, generation, index);
                    });
                };
                // Trials ask for the ssim score alone. Butteraugli is computed once below, for the
                // encode the search picked, instead of for each trial.
                auto probe = [&engine, &source](const CodecPanel& variant, const CancellationToken& t) {
                    return engine.compress(source, variant, true, false, t);
                };
                result = engine.searchTargetScore(job.panel, progress, probe, token);
                if (!result.scoresUnavailable) {
                    const QString reference = result.scoreReference.isEmpty() ? source.preparedURL : result.scoreReference;
                    result.butteraugli = engine.computeButteraugli(reference, result.decodedURL, token);
                }
            } else {
                result = engine.compress(source, job.panel, true, true, token);
            }
            outcome.result = std::move(result);
        } catch (const CancelledError&) {
            outcome.wasCancelled = true;
        } catch (...) {
            outcome.errorMessage = errorDescription(std::current_exception());
        }
        postToMain([guard, outcome = std::move(outcome), finished = std::move(finished)]() mutable {
            // No workspace is left to own the result, so its folder is removed here. finished
            // captures this and must not be called any more.
            if (!guard) {
                if (outcome.result) removeWorkDirectory(*outcome.result);
                return;
            }
            finished(std::move(outcome));
        });
    });
}

// Progress is queued and can arrive after the source was replaced, when it would show up on a
// panel of another picture.
void Workspace::postPanelProgress(const QString& message, int generation, int index) {
    if (state_.sourceGeneration != generation || index < 0 || index >= 4) return;
    state_.panels[size_t(index)].progressMessage = message;
    notify();
}

void Workspace::applyOutcome(const CompressionTaskOutcome& outcome, int generation) {
    // An outcome for an earlier source has no panel to go to, so its work folder is deleted here
    // instead of being tracked.
    if (state_.sourceGeneration != generation || outcome.index < 0 || outcome.index >= 4) {
        if (outcome.result) removeWorkDirectory(*outcome.result);
        return;
    }
    auto& panel = state_.panels[size_t(outcome.index)];
    // A cancelled job leaves the previous result and the status message as they are; only the
    // progress text and the running flag are cleared below.
    if (!outcome.wasCancelled) {
        std::optional<CompressionResult> old = panel.result;
        if (!outcome.result) {
            panel.result.reset();
            panel.errorMessage = outcome.errorMessage;
            state_.statusMessage =
                outcome.codecName + " failed: " + outcome.errorMessage.value_or(QStringLiteral("Unknown error"));
        } else {
            const CompressionResult& r = *outcome.result;
            panel.result = r;
            applyFoundRateParameter(r, outcome.index);
            temporaryFiles_.trackDirectory(r.workDirectory);
            state_.statusMessage = "Generated " + rawValue(r.codec) + ": " + formatByteCount(r.encodedSize) + ".";
        }
        // The earlier folder goes only after the panel has switched over, and not when the new
        // result uses the same folder, whose files would be lost. After a failure there is no new
        // folder, so the old one is removed too.
        if (old && old->workDirectory != (panel.result ? panel.result->workDirectory : QString()))
            removeWorkDirectory(*old);
        // Counted afresh over all panels, so an earlier failure is still named when another panel
        // succeeds: the text then starts with "1 panel failed. Generated".
        int failedPanels = 0;
        for (const CodecPanel& p : state_.panels) {
            if (!p.result && p.errorMessage) ++failedPanels;
        }
        if (failedPanels > 0) {
            state_.statusMessage = (failedPanels == 1 ? QStringLiteral("1 panel failed. ")
                                                      : QString::number(failedPanels) + " panels failed. ") +
                                   state_.statusMessage;
        }
    }
    panel.progressMessage.reset();
    panel.isRunning = false;
    notify();
}

// Single panels can be started one after another, so the workspace is idle only when none of them
// is busy.
void Workspace::recomputeRunning() {
    state_.isRunning = std::any_of(state_.panels.begin(), state_.panels.end(), [](const CodecPanel& p) { return p.isRunning; });
}

// Takes an id instead of a position and looks it up after a load has finished; an unknown id is
// ignored. Several panels may run this way at once, each with its own prepared source and token.
void Workspace::generatePanel(const QUuid& panelID) {
    if (isLoadingSource()) {
        afterLoad_.push_back([this, panelID] { generatePanel(panelID); });
        return;
    }
    if (!state_.sourceURL) return;
    auto it = std::find_if(state_.panels.begin(), state_.panels.end(),
                           [&](const CodecPanel& p) { return p.id == panelID; });
    if (it == state_.panels.end()) return;
    const int index = int(it - state_.panels.begin());
    const int generation = state_.sourceGeneration;
    state_.isRunning = true;
    it->errorMessage.reset();
    it->progressMessage.reset();
    it->isRunning = true;
    state_.statusMessage = "Encoding " + rawValue(it->codec) + "...";
    const Job job{index, *it};
    notify();

    auto finish = [this, generation](const CompressionTaskOutcome& outcome) {
        // After a change of source the running flags belong to the new one, so neither
        // applyOutcome nor recomputeRunning is reached.
        if (state_.sourceGeneration != generation) {
            if (outcome.result) removeWorkDirectory(*outcome.result);
            return;
        }
        applyOutcome(outcome, generation);
        recomputeRunning();
        notify();
    };
    CancellationToken token;
    const quint64 jobID = nextPanelJobID_++;
    // Lets stopGenerating and the destructor reach the job while its source is still being
    // prepared, before runningJobs_ has an entry for it. The error, the cancelled and the finished
    // path below each erase it again.
    panelJobTokens_.emplace(jobID, token);
    prepareSourceOffMainThread(
        *state_.sourceURL, token,
        [this, finish, job, generation, token, jobID](std::shared_ptr<PreparedSourceHolder> holder,
                                                      std::optional<QString> error) {
            if (error) {
                panelJobTokens_.erase(jobID);
                CompressionTaskOutcome outcome;
                outcome.index = job.index;
                outcome.codecName = rawValue(job.panel.codec);
                outcome.errorMessage = error;
                finish(outcome);
                return;
            }
            // Cancelled, or the source replaced, while it was being prepared.
            if (!holder || token.isCancelled() || state_.sourceGeneration != generation) {
                if (holder) holder->release();
                panelJobTokens_.erase(jobID);
                finish(cancelledOutcome(job));
                return;
            }
            startPanelJob(job, holder->source, generation, token,
                          [this, finish, holder, jobID](CompressionTaskOutcome outcome) {
                              holder->release();
                              panelJobTokens_.erase(jobID);
                              finish(outcome);
                          });
        });
}

}  // namespace vistrix
