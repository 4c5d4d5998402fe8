package lumitone.module;

import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The level a file's tags state: ReplayGain gains and peaks (ID3 TXXX, Vorbis
 * comments, MP4 freeform items) and the R128 gains of Opus files. Gains are kept
 * as the integrated loudness they imply, in LUFS: ReplayGain's reference is
 * −18 LUFS, R128's −23 LUFS (its gains are whole 1/256 dB). NaN where a tag is
 * missing or unreadable.
 */
public final class Gains {
    public double replayGainTrack = Double.NaN;
    public double replayGainAlbum = Double.NaN;
    public double r128Track = Double.NaN;
    public double r128Album = Double.NaN;
    /** Sample peaks, 1.0 = full scale. */
    public double trackPeak = Double.NaN;
    public double albumPeak = Double.NaN;

    /** A gain beyond this many dB is a broken tag, not a quiet or loud record. */
    static final double MAX_GAIN_DB = 60;

    /** "-6.20 dB", "+1.5", "-6,20 dB": a signed decimal, with either decimal mark. */
    private static final Pattern DECIMAL = Pattern.compile("^\\s*([+-]?\\d+(?:[.,]\\d+)?|[+-]?[.,]\\d+)\\s*(?:[dD][bB])?\\s*$");
    /** R128 gains are whole numbers. */
    private static final Pattern WHOLE = Pattern.compile("^\\s*([+-]?\\d{1,6})\\s*$");

    /** Takes one tag by its name (any case); names it does not know are ignored. */
    void tag(String name, String value) {
        switch (name.toUpperCase(Locale.ROOT)) {
            case "REPLAYGAIN_TRACK_GAIN": replayGainTrack = first(replayGainTrack, replayGain(value)); break;
            case "REPLAYGAIN_ALBUM_GAIN": replayGainAlbum = first(replayGainAlbum, replayGain(value)); break;
            case "REPLAYGAIN_TRACK_PEAK": trackPeak = first(trackPeak, peak(value)); break;
            case "REPLAYGAIN_ALBUM_PEAK": albumPeak = first(albumPeak, peak(value)); break;
            case "R128_TRACK_GAIN": r128Track = first(r128Track, r128(value)); break;
            case "R128_ALBUM_GAIN": r128Album = first(r128Album, r128(value)); break;
            default:
        }
    }

    private static double first(double kept, double next) { return Double.isNaN(kept) ? next : kept; }

    /** The loudness a ReplayGain gain implies. */
    static double replayGain(String value) {
        double db = decimal(value);
        return Double.isNaN(db) || Math.abs(db) > MAX_GAIN_DB ? Double.NaN : -18 - db;
    }

    /** The loudness an R128 gain (1/256 dB steps) implies. */
    static double r128(String value) {
        Matcher m = WHOLE.matcher(value);
        if (!m.matches()) return Double.NaN;
        double db = Integer.parseInt(m.group(1)) / 256.0;
        return Math.abs(db) > MAX_GAIN_DB ? Double.NaN : -23 - db;
    }

    static double peak(String value) {
        double p = decimal(value);
        return Double.isNaN(p) || p < 0 || p > 100 ? Double.NaN : p;
    }

    private static double decimal(String value) {
        Matcher m = DECIMAL.matcher(value);
        if (!m.matches()) return Double.NaN;
        try {
            return Double.parseDouble(m.group(1).replace(',', '.'));
        } catch (NumberFormatException e) {
            return Double.NaN;
        }
    }

    /**
     * The track's loudness in LUFS, NaN when the tags state none. A track gain
     * before an album gain (the album's level only approximates one track's);
     * R128 before ReplayGain (an Opus file's own kind, relative to the output
     * gain its decoder already applies).
     */
    public double loudness() {
        for (double v : new double[] {r128Track, replayGainTrack, r128Album, replayGainAlbum}) {
            if (!Double.isNaN(v)) return v;
        }
        return Double.NaN;
    }
}
