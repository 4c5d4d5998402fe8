package lumitone.module;

import java.util.LinkedHashMap;
import java.util.Map;

/** One audio file of the library as the index keeps it. */
public final class Entry implements Cloneable {
    public String id = "";
    /** Absolute path of the file. */
    public String path = "";
    /**
     * Path relative to its music folder, with "/" separators; null when it is the
     * end of {@link #path} from {@link #relFrom} on (as read from the index: no
     * text of its own per track). Read it with {@link #rel()}.
     */
    public String rel = "";
    int relFrom;
    public long size;
    public long modified;
    public String format = "";
    public String title = "";
    public String artist = "";
    public String album = "";
    public String albumArtist = "";
    public int track;
    public int disc;
    public int year;
    public double duration;
    /** "" when the tags name none. */
    public String genre = "";
    /** Epoch seconds when the file was first indexed. */
    public long added;
    public boolean hasCover;
    /** Lyrics in the tags. */
    public boolean embeddedLyrics;
    /** Lyrics in the tags or a ".lrc" file beside the audio. */
    public boolean hasLyrics;
    /** The integrated loudness (LUFS) the level tags state; NaN when they state none. */
    public double loudness = Double.NaN;
    /**
     * Read from an index that kept no level tags: the file is read again on the
     * next walk, as if changed. Not saved.
     */
    boolean gainsUnread;
    /** Folded title; search looks in it and in the folded artist, album and album artist. */
    public String titleKey = "";
    /** Folded artist. */
    public String artistKey = "";
    /** Folded album. */
    public String albumKey = "";
    /** Folded album artist, else artist: the order of the library. */
    public String sortArtist = "";
    /** Folded title without bracketed notes, for matching. */
    public String bareTitle = "";
    public String artistId = "";
    public String albumId = "";
    /** Ids of each artist of a shared credit ("A feat. B"); empty for a single artist. */
    public String[] credits = NO_CREDITS;
    static final String[] NO_CREDITS = new String[0];

    /** Path relative to its music folder, with "/" separators. */
    public String rel() { return rel != null ? rel : path.substring(relFrom); }

    public String artistId() { return artistId; }

    public String albumId() { return albumId; }

    public String albumArtistOrArtist() { return albumArtist.isEmpty() ? artist : albumArtist; }

    /** Only a number in the range the player takes. */
    boolean hasLoudness() { return Double.isFinite(loudness); }

    double roundedLoudness() { return Math.round(loudness * 100) / 100.0; }

    public Entry copy() {
        try {
            return (Entry) clone();
        } catch (CloneNotSupportedException e) {
            throw new AssertionError(e);
        }
    }

    /** The file's name without its extension. */
    public String stem() {
        String rel = rel();
        int slash = rel.lastIndexOf('/');
        String name = rel.substring(slash + 1);
        int dot = name.lastIndexOf('.');
        return dot > 0 ? name.substring(0, dot) : name;
    }

    void fill(Tags tags) {
        title = tags.title;
        artist = tags.artist;
        track = tags.track;
        if (title.isEmpty()) {
            // No title tag: the file name, which often reads "Artist - Title" or "01 - Title".
            String[] named = fromFileName(stem());
            title = named[2];
            if (artist.isEmpty()) artist = named[1];
            if (track == 0) track = Integer.parseInt(named[0]);
        }
        album = tags.album;
        albumArtist = tags.albumArtist;
        disc = tags.disc;
        genre = tags.genre;
        year = tags.year;
        duration = tags.duration;
        hasCover = tags.hasCover;
        embeddedLyrics = !tags.lyrics.isEmpty();
        hasLyrics = embeddedLyrics;
        loudness = tags.gains.loudness();
        if ("m4a".equals(format) && !tags.codec.isEmpty() && !"mp4a".equals(tags.codec)) format = "alac";
        keys();
    }

    /**
     * Track number, artist and title in a file name without tags: "Artist - Title",
     * "01 - Title", "01 - Artist - Title", "01. Title"; anything else is all title.
     * The number is "0" when there is none.
     */
    static String[] fromFileName(String stem) {
        String rest = stem.trim();
        String number = "0";
        java.util.regex.Matcher m = NUMBERED.matcher(rest);
        if (m.matches() && !m.group(2).isBlank()) {
            number = Integer.toString(Integer.parseInt(m.group(1)));
            rest = m.group(2).trim();
        }
        int dash = rest.indexOf(" - ");
        if (dash > 0 && dash + 3 < rest.length() && !rest.substring(dash + 3).isBlank()) {
            return new String[] {number, rest.substring(0, dash).trim(), rest.substring(dash + 3).trim()};
        }
        return new String[] {number, "", rest.isEmpty() ? stem : rest};
    }

    /** A leading track number: "01 - ", "1. ", "03_"; up to three digits, so "1999 - Song" keeps its year. */
    private static final java.util.regex.Pattern NUMBERED = java.util.regex.Pattern.compile("^(\\d{1,3})(?:\\s*[-.]\\s+|\\s*[._]\\s*|\\s+-\\s*)(.*)$");

    /** The folded forms and ids; kept in the index, so a warm start computes none of them. */
    void keys() {
        titleKey = Text.fold(title);
        artistKey = Text.fold(artist);
        albumKey = Text.fold(album);
        sortArtist = Text.fold(albumArtistOrArtist());
        bareTitle = Text.bareTitle(title);
        artistId = Catalog.artistId(artist);
        albumId = Catalog.albumId(albumArtistOrArtist(), album);
        java.util.List<String> parts = Text.artists(artist);
        java.util.List<String> ids = new java.util.ArrayList<>();
        if (parts.size() > 1) {
            for (String part : parts) {
                String id = Catalog.artistId(part);
                if (!id.equals(artistId)) ids.add(id);
            }
        }
        credits = ids.toArray(new String[0]);
    }

    /**
     * The track object written straight as JSON text, the same text as
     * {@link #json()} gives: long pages of tracks need no map per track.
     */
    public Json.Raw raw() {
        StringBuilder o = new StringBuilder(256 + title.length() + artist.length() + album.length() + albumArtist.length());
        o.append("{\"id\":");
        Json.quote(o, id);
        o.append(",\"title\":");
        Json.quote(o, title);
        o.append(",\"artist\":");
        Json.quote(o, artist);
        o.append(",\"album\":");
        Json.quote(o, album);
        o.append(",\"albumArtist\":");
        Json.quote(o, albumArtist);
        o.append(",\"duration\":");
        Json.write(o, Math.round(duration * 1000) / 1000.0);
        o.append(",\"cover\":");
        Json.quote(o, hasCover ? "/api/cover?id=" + id : "");
        o.append(",\"track\":").append(track).append(",\"disc\":").append(disc).append(",\"year\":").append(year);
        o.append(",\"artistId\":");
        Json.quote(o, artistId);
        o.append(",\"albumId\":");
        Json.quote(o, albumId);
        o.append(",\"format\":");
        Json.quote(o, format);
        o.append(",\"lyrics\":").append(hasLyrics);
        o.append(",\"genre\":");
        Json.quote(o, genre);
        Plays.Count p = Plays.current().of(id);
        o.append(",\"added\":").append(added).append(",\"plays\":").append(p.count).append(",\"played\":").append(p.last);
        o.append(",\"file\":");
        Json.quote(o, path);
        o.append(",\"source\":\"local\"");
        if (hasLoudness()) {
            o.append(",\"loudness\":");
            Json.write(o, roundedLoudness());
        }
        o.append('}');
        return new Json.Raw(o.toString());
    }

    /** The track object of the API. */
    public Map<String, Object> json() {
        Map<String, Object> o = new LinkedHashMap<>();
        o.put("id", id);
        o.put("title", title);
        o.put("artist", artist);
        o.put("album", album);
        o.put("albumArtist", albumArtist);
        o.put("duration", Math.round(duration * 1000) / 1000.0);
        o.put("cover", hasCover ? "/api/cover?id=" + id : "");
        o.put("track", track);
        o.put("disc", disc);
        o.put("year", year);
        o.put("artistId", artistId());
        o.put("albumId", albumId());
        o.put("format", format);
        o.put("lyrics", hasLyrics);
        o.put("genre", genre);
        o.put("added", added);
        Plays.Count p = Plays.current().of(id);
        o.put("plays", p.count);
        o.put("played", p.last);
        o.put("file", path);
        o.put("source", "local");
        if (hasLoudness()) o.put("loudness", roundedLoudness());
        return o;
    }
}
