package lumitone.module;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Test music made at test time with ffmpeg: tones with tags, covers and lyrics. */
final class Fixtures {
    private Fixtures() {}

    static boolean haveFfmpeg() {
        try {
            Process p = new ProcessBuilder(Tools.ffmpeg(), "-version").redirectErrorStream(true)
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
            return p.waitFor(20, TimeUnit.SECONDS) && p.exitValue() == 0;
        } catch (IOException | InterruptedException e) {
            return false;
        }
    }

    static void needFfmpeg() { assumeTrue(haveFfmpeg(), "ffmpeg is not installed"); }

    static void run(List<String> command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes());
        if (!p.waitFor(120, TimeUnit.SECONDS) || p.exitValue() != 0) throw new IOException("failed: " + command + "\n" + out);
    }

    /** A small red square, as PNG or JPEG by the file's extension. */
    static Path cover(Path dir, String name, int side) throws IOException, InterruptedException {
        Path file = dir.resolve(name);
        run(List.of(Tools.ffmpeg(), "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=s=" + side + "x" + side + ":d=1", "-frames:v", "1", file.toString()));
        return file;
    }

    static final class Song {
        String title = "Song";
        String artist = "Artist";
        String album = "Album";
        String albumArtist = "";
        String track = "";
        String disc = "";
        String date = "";
        String lyrics = "";
        String genre = "";
        List<String> extra = new ArrayList<>();
        double seconds = 2.0;
        Path cover;
        String id3 = "3";

        Song title(String v) { title = v; return this; }
        Song artist(String v) { artist = v; return this; }
        Song album(String v) { album = v; return this; }
        Song albumArtist(String v) { albumArtist = v; return this; }
        Song track(String v) { track = v; return this; }
        Song disc(String v) { disc = v; return this; }
        Song date(String v) { date = v; return this; }
        Song lyrics(String v) { lyrics = v; return this; }
        Song genre(String v) { genre = v; return this; }
        /** More encoder options, before the output file. */
        Song extra(String... v) { extra.addAll(List.of(v)); return this; }
        Song seconds(double v) { seconds = v; return this; }
        Song cover(Path v) { cover = v; return this; }
        Song id3(String v) { id3 = v; return this; }
    }

    static Song song() { return new Song(); }

    /** Encodes a sine tone with the song's tags into `file`; the codec follows the extension. */
    static Path make(Path file, Song song) throws IOException, InterruptedException {
        Files.createDirectories(file.getParent());
        String ext = file.getFileName().toString().replaceAll(".*\\.", "");
        List<String> c = new ArrayList<>(List.of(Tools.ffmpeg(), "-nostdin", "-loglevel", "error", "-y",
                "-f", "lavfi", "-i", "sine=f=440:d=" + song.seconds));
        boolean picture = song.cover != null && (ext.equals("mp3") || ext.equals("m4a") || ext.equals("flac"));
        if (picture) c.addAll(List.of("-i", song.cover.toString(), "-map", "0", "-map", "1", "-disposition:v", "attached_pic"));
        if (picture && ext.equals("m4a")) c.addAll(List.of("-c:v", "copy"));
        String[][] tags = {{"title", song.title}, {"artist", song.artist}, {"album", song.album},
                {"album_artist", song.albumArtist}, {"track", song.track}, {"disc", song.disc}, {"date", song.date},
                {"lyrics", song.lyrics}, {"genre", song.genre}};
        for (String[] t : tags) if (!t[1].isEmpty()) c.addAll(List.of("-metadata", t[0] + "=" + t[1]));
        switch (ext) {
            case "mp3": c.addAll(List.of("-c:a", "libmp3lame", "-id3v2_version", song.id3)); break;
            case "m4a": c.addAll(List.of("-c:a", "aac")); break;
            case "flac": c.addAll(List.of("-c:a", "flac")); break;
            case "ogg": c.addAll(List.of("-c:a", "libvorbis")); break;
            case "opus": c.addAll(List.of("-c:a", "libopus")); break;
            case "wav": c.addAll(List.of("-c:a", "pcm_s16le")); break;
            case "aac": c.addAll(List.of("-c:a", "aac", "-f", "adts")); break;
            default: throw new IllegalArgumentException(ext);
        }
        c.addAll(song.extra);
        c.add(file.toString());
        run(c);
        return file;
    }

    /** What ffprobe says the codec of the first audio stream is. */
    static String codec(Path file) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(Tools.ffprobe(), "-v", "error", "-select_streams", "a:0", "-show_entries",
                "stream=codec_name", "-of", "default=nw=1:nk=1", file.toString()).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String out = new String(p.getInputStream().readAllBytes()).trim();
        p.waitFor(60, TimeUnit.SECONDS);
        return out;
    }
}
