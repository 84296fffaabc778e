/*
 * Runs the inspection and scoring tools on finished files and turns their printed text into values
 * and display lines. Text goes through splitLines or a regular expression, then numbers mostly
 * through readsAsDouble, which accepts a piece only if all of it is a number. The inspection calls
 * give nothing on a tool error or cancellation, since their facts are optional, while the
 * SSIMULACRA2 path throws. The parsers keep no state between calls beyond constant patterns and
 * one C locale, so they can run on several threads at once.
 */
#include "EncodedFileInspection.h"

#include "SourcePreparation.h"

#include <QRegularExpression>

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace vistrix {

QString displayCommandLine(const QString& tool, const QStringList& arguments) {
    QStringList items;
    items << shellQuoted(tool);
    for (const QString& a : arguments) {
        // Absolute paths and the output flags are left out, so what remains is the settings: "cjxl
        // /w/a.png /w/a.jxl -d 1" shows as "cjxl -d 1". The test goes by the leading slash alone,
        // so a relative path would stay visible.
        if (a.startsWith('/') || a == QLatin1String("-o") || a == QLatin1String("-outfile")) continue;
        items << shellQuoted(a);
    }
    return items.join(' ');
}

std::optional<QString> inspectEncodedFile(CompressionCodec codec, const QString& encoded,
                                          const CancellationToken& token) {
    // Other codecs return before any process starts; compress relies on this empty result to reach
    // its AVIF branch.
    if (codec != CompressionCodec::jpegXL && codec != CompressionCodec::trovex) return std::nullopt;
    try {
        return runTool(QStringLiteral("jxlinfo"), {encoded}, token);
    } catch (const CompressionError&) {
    } catch (const CancelledError&) {
    }
    // Tool failure and cancellation look the same to the caller. Other exception types still pass
    // through.
    return std::nullopt;
}

std::optional<QString> runAvifdecInfo(const QString& encoded, const CancellationToken& token) {
    try {
        return runTool(QStringLiteral("avifdec"), {QStringLiteral("--info"), encoded}, token);
    } catch (const CompressionError&) {
    } catch (const CancelledError&) {
    }
    return std::nullopt;
}

QStringList splitLines(const QString& text) {
    // "\r\n" stands first so that it matches as one break. Empty lines are dropped, so positions
    // in the list are not line numbers of the text.
    static const QRegularExpression breaks(QStringLiteral("\r\n|[\n\v\f\r\u0085\u2028\u2029]"));
    return text.split(breaks, Qt::SkipEmptyParts);
}

static bool isSpaceOrTab(QChar c) { return c == ' ' || c == '\t'; }

static QString trimSpacesAndTabs(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && isSpaceOrTab(s[b])) ++b;
    while (e > b && isSpaceOrTab(s[e - 1])) --e;
    return s.mid(b, e - b);
}

std::optional<double> readsAsDouble(const QString& text) {
    // strtod skips leading white space by itself, so " 1.5" has to be refused here to keep the
    // whole-text rule.
    if (text.isEmpty() || text[0].isSpace()) return std::nullopt;
    // Created once and kept for the life of the process. Parsing in the C locale keeps '.' as the
    // decimal point whatever the user's locale is.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const QByteArray bytes = text.toUtf8();
    char* end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    // The first test catches text with no number at all, the second anything left over: "1.5x"
    // stops at the x and is refused.
    if (end == bytes.constData() || end != bytes.constData() + bytes.size()) return std::nullopt;
    return value;
}

QString trimTrailingZeros(int m, const QString& text) {
    const qsizetype point = text.indexOf('.');
    if (point < 0) return text;
    QString t = text;
    while (t.endsWith('0') && t.size() - point - 1 > m) t.chop(1);
    return t;
}

QString formatMetadataNumber(const QString& text) {
    const QStringList words = text.split(' ', Qt::SkipEmptyParts);
    // Only the first word counts, which drops a unit printed after the number. Words without a
    // point, or that do not read as a number, are returned unchanged.
    const QString word = words.isEmpty() ? text : words.first();
    if (word.contains('.')) {
        if (auto v = readsAsDouble(word)) return trimTrailingZeros(1, formatC("%.10f", *v));
    }
    return word;
}

std::optional<QString> parseJXLInfo(const QString& rawLine) {
    const QString line = rawLine.trimmed();
    if (line.isEmpty()) return std::nullopt;
    auto rest = [&](const QString& prefix) { return line.mid(prefix.size()).trimmed(); };
    if (line.startsWith(QLatin1String("JPEG XL image"))) {
        static const QRegularExpression size(QStringLiteral("^[0-9]+x[0-9]+$"));
        QStringList kept;
        // Size and the plain words "lossy" and "lossless" are dropped, the rest is kept in order:
        // "JPEG XL image, 640x480, lossy, 8-bit RGB" gives "Pixel Format: 8-bit RGB". The
        // comparison takes whole pieces, so a longer phrase containing "lossless" stays.
        for (const QString& raw : line.split(',', Qt::SkipEmptyParts)) {
            const QString piece = raw.trimmed();
            if (size.match(piece).hasMatch() || piece == QLatin1String("JPEG XL image")) continue;
            const QString lower = piece.toLower();
            if (lower == QLatin1String("lossy") || lower == QLatin1String("lossless")) continue;
            kept << piece;
        }
        if (kept.isEmpty()) return std::nullopt;
        return "Pixel Format: " + kept.join(QStringLiteral(", "));
    }
    if (line.startsWith(QLatin1String("intensity_target:"))) {
        return "Intensity Target: " + formatMetadataNumber(rest("intensity_target:")) + " nits";
    }
    if (line.startsWith(QLatin1String("min_nits:"))) return "Minimum Nits: " + formatMetadataNumber(rest("min_nits:"));
    if (line.startsWith(QLatin1String("relative_to_max_display:"))) {
        return "Relative to Max Display: " + formatMetadataNumber(rest("relative_to_max_display:"));
    }
    if (line.startsWith(QLatin1String("linear_below:"))) {
        return "Linear Below: " + formatMetadataNumber(rest("linear_below:"));
    }
    if (line.startsWith(QLatin1String("Color space:"))) return "Color Space: " + rest("Color space:");
    // Lines with no known prefix give nothing, and jxlInfoLines skips them.
    return std::nullopt;
}

QStringList jxlInfoLines(const QString& text) {
    QStringList lines;
    for (const QString& line : splitLines(text)) {
        if (auto parsed = parseJXLInfo(line)) lines << *parsed;
    }
    return lines;
}

QStringList avifInfoLines(const QString& text) {
    QStringList lines;
    for (const QString& line : splitLines(text)) {
        const QString trimmed = line.trimmed();
        const QString lower = trimmed.toLower();
        // The key must open the trimmed line, in any letter case. The loop stops after the first
        // such line, so at most one format is reported.
        if (!lower.startsWith(QLatin1String("format:")) && !lower.startsWith(QLatin1String("image format:"))) continue;
        const qsizetype colon = trimmed.indexOf(':');
        QStringList pieces;
        for (const QString& p : {trimmed.left(colon), trimmed.mid(colon + 1)}) {
            if (!p.isEmpty()) pieces << p;
        }
        if (!pieces.isEmpty()) {
            const QStringList words = pieces.last().trimmed().split(' ', Qt::SkipEmptyParts);
            // Only the first word after the colon is kept: "Format: YUV420 (limited)" gives
            // "Format: YUV420".
            if (!words.isEmpty()) lines << "Format: " + words.first();
        }
        break;
    }
    // Searches the whole text, not line by line, and takes the first number after the word
    // "depth": "Bit Depth: 10" gives "Pixel Depth: 10-bit".
    static const QRegularExpression depth(QStringLiteral("\\bdepth\\b[^0-9]*(\\d+)"),
                                          QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = depth.match(text);
    if (match.hasMatch()) {
        bool ok = false;
        const int value = match.captured(1).toInt(&ok);
        // A run of digits too large for an int clears ok, and the line is left out.
        if (ok) lines << "Pixel Depth: " + QString::number(value) + "-bit";
    }
    return lines;
}

std::optional<double> intensityTarget(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("intensity_target:\\s*[0-9]+(?:\\.[0-9]+)?"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) return std::nullopt;
    // The match holds exactly one colon, so the last piece is the number: "intensity_target:
    // 255.000000" yields 255.
    const QStringList pieces = match.captured(0).split(':', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) return std::nullopt;
    bool ok = false;
    const double value = pieces.last().trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return value;
}

HdrInfo hdrInfoFromJXLInfo(const QString& text) {
    HdrInfo info;
    const QString lower = text.toLower();
    // Both phrases must appear somewhere in the text, in any letter case; otherwise the colour
    // space stays unset and compress keeps the source's.
    if (lower.contains(QLatin1String("rec.2100")) && lower.contains(QLatin1String("pq transfer"))) {
        info.colorSpace = bt2100PQColorSpace();
    }
    // Headroom is the target relative to 100 nits, never below 1: 1000 nits gives 10, 80 nits
    // gives 1.
    if (auto t = intensityTarget(text)) info.headroom = std::max(*t / 100.0, 1.0);
    return info;
}

double parseSSIMULACRA2Output(const QString& output) {
    static const QRegularExpression separators(QStringLiteral("[\\s,:\u0085\u2028\u2029]+"));
    // Commas and colons separate too, so "Score: 87.5" splits into "Score" and "87.5", and the
    // first piece that is entirely a number wins.
    for (const QString& piece : output.split(separators, Qt::SkipEmptyParts)) {
        if (auto v = readsAsDouble(piece)) return *v;
    }
    // Output without a number counts as a tool failure, and the full text travels with the error.
    throw CompressionError::processFailed(QStringLiteral("ssimulacra2"), output);
}

double computeSSIMULACRA2(const QString& reference, const QString& decoded, const CancellationToken& token) {
    return parseSSIMULACRA2Output(runTool(QStringLiteral("ssimulacra2"), {reference, decoded}, token));
}

std::optional<ButteraugliScore> parseButteraugliOutput(const QString& text) {
    std::optional<double> maxDistance, pNorm;
    for (const QString& raw : splitLines(text)) {
        const QString line = trimSpacesAndTabs(raw);
        if (line.startsWith(QLatin1String("3-norm:"))) {
            // 7 is the length of "3-norm:", so the rest of the line is the value.
            pNorm = readsAsDouble(trimSpacesAndTabs(line.mid(7)));
        } else if (!maxDistance) {
            // Tried on each line until one reads as a number, so text printed before the distance
            // does no harm and later numbers do not replace it.
            maxDistance = readsAsDouble(line);
        }
    }
    // Both values are required; half a score is reported as none.
    if (maxDistance && pNorm) return ButteraugliScore{*maxDistance, *pNorm};
    return std::nullopt;
}

}  // namespace vistrix
