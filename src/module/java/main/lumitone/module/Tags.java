package lumitone.module;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.Locale;

/**
 * Tags, duration, embedded cover and lyrics of one audio file, read by the
 * module's own parsers: ID3v2 (MP3, AAC, WAV), MP4 atoms, FLAC metadata blocks,
 * Ogg Vorbis and Opus comment packets, RIFF INFO.
 */
public final class Tags {
    public String title = "";
    public String artist = "";
    public String album = "";
    public String albumArtist = "";
    public int track;
    public int disc;
    public int year;
    public double duration;
    public String lyrics = "";
    /** The first genre of the tags, numeric ID3v1 genres written out. */
    public String genre = "";
    public boolean hasCover;
    /** Filled only when asked for. */
    public byte[] cover;
    public String coverMime = "";
    /** The MP4 sample entry of the audio ("mp4a" for AAC); empty for other containers. */
    public String codec = "";
    /** The level tags, see {@link Gains}. */
    public final Gains gains = new Gains();

    private final boolean wantCover;

    private Tags(boolean wantCover) { this.wantCover = wantCover; }

    static Tags empty() { return new Tags(false); }

    /** The formats the library takes, by lower-case file extension. */
    public static String format(String fileName) {
        int dot = fileName.lastIndexOf('.');
        if (dot < 0) return null;
        switch (fileName.substring(dot + 1).toLowerCase(Locale.ROOT)) {
            case "mp3": return "mp3";
            case "m4a": case "mp4": case "m4b": return "m4a";
            case "aac": return "aac";
            case "flac": return "flac";
            case "ogg": case "oga": return "ogg";
            case "opus": return "opus";
            case "wav": case "wave": return "wav";
            default: return null;
        }
    }

    public static String contentType(String format) {
        switch (format) {
            case "mp3": return "audio/mpeg";
            case "m4a": case "alac": return "audio/mp4";
            case "aac": return "audio/aac";
            case "flac": return "audio/flac";
            case "ogg": return "audio/ogg";
            case "opus": return "audio/ogg; codecs=opus";
            case "wav": return "audio/wav";
            default: return "application/octet-stream";
        }
    }

    /** Reads the file; throws when it is not a readable file of its format. */
    public static Tags read(Path file, boolean wantCover) throws IOException {
        Tags tags = new Tags(wantCover);
        String format = format(file.getFileName().toString());
        if (format == null) throw new IOException("not an audio file");
        try (FileChannel channel = FileChannel.open(file, StandardOpenOption.READ)) {
            Source in = new Source(channel);
            byte[] magic = in.bytes(0, 12);
            // The content decides, whatever the extension says.
            if (startsWith(magic, "fLaC") || (startsWith(magic, "ID3") && "flac".equals(format))) tags.flac(in);
            else if (startsWith(magic, "OggS")) tags.ogg(in);
            else if (startsWith(magic, "RIFF") && magic.length >= 12 && new String(magic, 8, 4, StandardCharsets.ISO_8859_1).equals("WAVE")) tags.wav(in);
            else if (magic.length >= 8 && new String(magic, 4, 4, StandardCharsets.ISO_8859_1).equals("ftyp")) tags.mp4(in);
            else if ("aac".equals(format)) tags.adts(in);
            else tags.mp3(in);
        } catch (RuntimeException e) {
            throw new IOException("unreadable tags", e);
        }
        tags.title = tags.title.trim();
        tags.artist = tags.artist.trim();
        tags.album = tags.album.trim();
        tags.albumArtist = tags.albumArtist.trim();
        tags.genre = tags.genre.trim();
        return tags;
    }

    // ---- reading helpers ----

    /** The largest piece of a file read at once (a tag, a header, a picture). */
    static final int MAX_BLOCK = 48 << 20;

    /** Random access to the file without reading it whole. */
    static final class Source {
        final FileChannel channel;
        final long size;

        Source(FileChannel channel) throws IOException {
            this.channel = channel;
            this.size = channel.size();
        }

        /** Up to `count` bytes at `offset` (fewer at the end of the file). */
        byte[] bytes(long offset, int count) throws IOException {
            if (offset >= size || count <= 0) return new byte[0];
            int n = (int) Math.min(count, size - offset);
            ByteBuffer buffer = ByteBuffer.allocate(n);
            while (buffer.hasRemaining()) {
                int r = channel.read(buffer, offset + buffer.position());
                if (r < 0) break;
            }
            byte[] out = new byte[buffer.position()];
            System.arraycopy(buffer.array(), 0, out, 0, out.length);
            return out;
        }

        byte[] exactly(long offset, int count) throws IOException {
            // A damaged length must not take the module's memory with it.
            if (count < 0 || count > MAX_BLOCK) throw new IOException("block too large");
            byte[] b = bytes(offset, count);
            if (b.length != count) throw new EOFException();
            return b;
        }
    }

    static boolean startsWith(byte[] b, String text) {
        if (b.length < text.length()) return false;
        for (int i = 0; i < text.length(); i++) if (b[i] != (byte) text.charAt(i)) return false;
        return true;
    }

    static int u8(byte[] b, int i) { return b[i] & 0xFF; }
    static int be16(byte[] b, int i) { return (u8(b, i) << 8) | u8(b, i + 1); }
    static int be24(byte[] b, int i) { return (u8(b, i) << 16) | (u8(b, i + 1) << 8) | u8(b, i + 2); }
    static long be32(byte[] b, int i) { return ((long) u8(b, i) << 24) | (u8(b, i + 1) << 16) | (u8(b, i + 2) << 8) | u8(b, i + 3); }
    static long be64(byte[] b, int i) { return (be32(b, i) << 32) | be32(b, i + 4); }
    static int le16(byte[] b, int i) { return u8(b, i) | (u8(b, i + 1) << 8); }
    static long le32(byte[] b, int i) { return u8(b, i) | (u8(b, i + 1) << 8) | (u8(b, i + 2) << 16) | ((long) u8(b, i + 3) << 24); }
    static long le64(byte[] b, int i) { return le32(b, i) | (le32(b, i + 4) << 32); }
    static int synchsafe(byte[] b, int i) { return (u8(b, i) << 21) | (u8(b, i + 1) << 14) | (u8(b, i + 2) << 7) | u8(b, i + 3); }
    static String latin1(byte[] b, int from, int to) { return new String(b, from, Math.max(0, to - from), StandardCharsets.ISO_8859_1); }

    /** "3/10" or "03" gives 3; nothing numeric gives 0. */
    static int leadingNumber(String text) {
        int n = 0, i = 0;
        text = text.trim();
        while (i < text.length() && Character.isDigit(text.charAt(i)) && i < 9) n = n * 10 + (text.charAt(i++) - '0');
        return n;
    }

    /** The year of a date such as "2021", "2021-05-01" or "2021-05-01T10:00". */
    static int yearOf(String text) {
        text = text.trim();
        if (text.length() >= 4) {
            int y = leadingNumber(text.substring(0, 4));
            if (y >= 1000 && y <= 9999 && Character.isDigit(text.charAt(3))) return y;
        }
        return 0;
    }

    void picture(byte[] data, int from, int to, String mime) {
        if (to <= from) return;
        hasCover = true;
        if (!wantCover || cover != null) return;
        cover = java.util.Arrays.copyOfRange(data, from, to);
        coverMime = mime == null || mime.isEmpty() || !mime.contains("/") ? sniffMime(cover) : mime.toLowerCase(Locale.ROOT);
        if (coverMime.equals("image/jpg")) coverMime = "image/jpeg";
    }

    static String sniffMime(byte[] b) {
        if (b.length > 3 && u8(b, 0) == 0xFF && u8(b, 1) == 0xD8) return "image/jpeg";
        if (startsWith(b, "\u0089PNG")) return "image/png";
        if (startsWith(b, "GIF8")) return "image/gif";
        return "application/octet-stream";
    }

    // ---- Vorbis comments (FLAC, Ogg Vorbis, Opus) ----

    private final List<String> artists = new ArrayList<>();

    void comment(String key, String value) {
        switch (key.toUpperCase(Locale.ROOT)) {
            case "TITLE": if (title.isEmpty()) title = value; break;
            case "ARTIST": artists.add(value); artist = String.join(", ", artists); break;
            case "ALBUM": if (album.isEmpty()) album = value; break;
            case "ALBUMARTIST": case "ALBUM ARTIST": case "ALBUM_ARTIST": if (albumArtist.isEmpty()) albumArtist = value; break;
            case "TRACKNUMBER": case "TRACK": if (track == 0) track = leadingNumber(value); break;
            case "DISCNUMBER": case "DISC": if (disc == 0) disc = leadingNumber(value); break;
            case "DATE": case "YEAR": case "ORIGINALDATE": if (year == 0) year = yearOf(value); break;
            case "LYRICS": case "UNSYNCEDLYRICS": case "UNSYNCED LYRICS": if (lyrics.isEmpty()) lyrics = value; break;
            case "GENRE": if (genre.isEmpty()) genre = value.trim(); break;
            case "REPLAYGAIN_TRACK_GAIN": case "REPLAYGAIN_ALBUM_GAIN": case "REPLAYGAIN_TRACK_PEAK":
            case "REPLAYGAIN_ALBUM_PEAK": case "R128_TRACK_GAIN": case "R128_ALBUM_GAIN":
                gains.tag(key, value);
                break;
            case "METADATA_BLOCK_PICTURE":
                try {
                    byte[] block = Base64.getMimeDecoder().decode(value);
                    flacPicture(block, 0, block.length);
                } catch (IllegalArgumentException | IndexOutOfBoundsException ignored) {
                    // A broken picture costs the cover, not the track.
                }
                break;
            case "COVERART":
                try {
                    byte[] image = Base64.getMimeDecoder().decode(value);
                    picture(image, 0, image.length, null);
                } catch (IllegalArgumentException ignored) {
                }
                break;
            default:
        }
    }

    /** A little-endian comment block: vendor, count, "KEY=value" entries. */
    void vorbisComments(byte[] b, int at, int end) {
        long vendor = le32(b, at);
        at += 4 + (int) vendor;
        long count = le32(b, at);
        at += 4;
        for (long i = 0; i < count && at + 4 <= end; i++) {
            long length = le32(b, at);
            at += 4;
            if (length < 0 || at + length > end) break;
            String entry = new String(b, at, (int) length, StandardCharsets.UTF_8);
            at += (int) length;
            int eq = entry.indexOf('=');
            if (eq > 0) comment(entry.substring(0, eq), entry.substring(eq + 1));
        }
    }

    /** A FLAC PICTURE block body (also the METADATA_BLOCK_PICTURE comment). */
    void flacPicture(byte[] b, int at, int end) {
        int type = (int) be32(b, at);
        int mimeLength = (int) be32(b, at + 4);
        String mime = latin1(b, at + 8, at + 8 + mimeLength);
        int p = at + 8 + mimeLength;
        int descLength = (int) be32(b, p);
        p += 4 + descLength + 16;
        int length = (int) be32(b, p);
        p += 4;
        if (length < 0 || p + length > end) return;
        // Front covers first; any other picture only when there is no front one.
        if (type == 3 && hasCover && cover != null && wantCover) {
            cover = null;
        }
        picture(b, p, p + length, mime);
    }

    // ---- FLAC ----

    void flac(Source in) throws IOException {
        long at = 0;
        byte[] head = in.bytes(0, 10);
        if (startsWith(head, "ID3")) {
            byte[] tag = in.exactly(0, 10 + synchsafe(head, 6));
            id3(tag);
            at = tag.length;
        }
        if (!startsWith(in.bytes(at, 4), "fLaC")) throw new IOException("not FLAC");
        at += 4;
        for (boolean last = false; !last && at < in.size;) {
            byte[] h = in.exactly(at, 4);
            last = (h[0] & 0x80) != 0;
            int type = h[0] & 0x7F;
            int length = be24(h, 1);
            at += 4;
            if (type == 0) {
                byte[] s = in.exactly(at, 18);
                long rate = (u8(s, 10) << 12) | (u8(s, 11) << 4) | (u8(s, 12) >> 4);
                long samples = ((long) (u8(s, 13) & 0x0F) << 32) | be32(s, 14);
                if (rate > 0) duration = samples / (double) rate;
            } else if (type == 4) {
                byte[] b = in.exactly(at, length);
                vorbisComments(b, 0, b.length);
            } else if (type == 6) {
                if (wantCover || !hasCover) {
                    byte[] b = wantCover ? in.exactly(at, length) : null;
                    if (b != null) flacPicture(b, 0, b.length);
                    else hasCover = true;
                }
            }
            at += length;
        }
    }

    // ---- Ogg Vorbis and Opus ----

    void ogg(Source in) throws IOException {
        // Gather the first packets of the first logical stream: the identification
        // header and the comment header, which may run over many pages.
        long at = 0;
        long serial = -1;
        java.io.ByteArrayOutputStream packet = new java.io.ByteArrayOutputStream();
        List<byte[]> packets = new ArrayList<>();
        while (packets.size() < 2 && at < in.size) {
            byte[] h = in.exactly(at, 27);
            if (!startsWith(h, "OggS")) throw new IOException("lost Ogg page sync");
            int segments = u8(h, 26);
            byte[] table = in.exactly(at + 27, segments);
            long pageSerial = le32(h, 14);
            long body = at + 27 + segments;
            int total = 0;
            for (byte s : table) total += s & 0xFF;
            if (serial < 0) serial = pageSerial;
            if (pageSerial == serial) {
                byte[] data = in.exactly(body, total);
                int p = 0;
                for (byte s : table) {
                    int n = s & 0xFF;
                    packet.write(data, p, n);
                    p += n;
                    if (n < 255) {
                        packets.add(packet.toByteArray());
                        packet.reset();
                        if (packets.size() == 2) break;
                    }
                    if (packet.size() > MAX_BLOCK) throw new IOException("comment packet too large");
                }
            }
            at = body + total;
        }
        if (packets.isEmpty()) throw new IOException("no Ogg packets");
        byte[] id = packets.get(0);
        double rate;
        long preSkip = 0;
        boolean opus = startsWith(id, "OpusHead");
        if (opus) {
            preSkip = le16(id, 10);
            rate = 48000;
        } else if (startsWith(id, "\u0001vorbis")) {
            rate = le32(id, 12);
        } else {
            throw new IOException("unknown Ogg codec");
        }
        if (packets.size() > 1) {
            byte[] c = packets.get(1);
            if (opus && startsWith(c, "OpusTags")) vorbisComments(c, 8, c.length);
            else if (!opus && startsWith(c, "\u0003vorbis")) vorbisComments(c, 7, c.length);
        }
        // The last page of the stream carries the final granule position.
        long granule = -1;
        for (long window = 65536; granule < 0; window *= 4) {
            long from = Math.max(0, in.size - window);
            byte[] tail = in.bytes(from, (int) Math.min(window, in.size));
            for (int i = tail.length - 27; i >= 0; i--) {
                if (tail[i] == 'O' && tail[i + 1] == 'g' && tail[i + 2] == 'g' && tail[i + 3] == 'S' && le32(tail, i + 14) == serial) {
                    long g = le64(tail, i + 6);
                    if (g >= 0) { granule = g; break; }
                }
            }
            if (from == 0) break;
        }
        if (granule >= 0 && rate > 0) duration = Math.max(0, granule - preSkip) / rate;
    }

    // ---- WAV ----

    void wav(Source in) throws IOException {
        long at = 12;
        long byteRate = 0;
        long dataSize = -1;
        while (at + 8 <= in.size) {
            byte[] h = in.exactly(at, 8);
            String id = latin1(h, 0, 4);
            long length = le32(h, 4);
            long body = at + 8;
            if (id.equals("fmt ")) {
                byte[] f = in.exactly(body, 16);
                byteRate = le32(f, 8);
            } else if (id.equals("data")) {
                // A streamed WAV may carry a placeholder length: the file's end bounds it.
                dataSize = Math.min(length, in.size - body);
            } else if (id.equals("LIST") && length >= 4 && length < (16 << 20)) {
                byte[] list = in.exactly(body, (int) length);
                if (latin1(list, 0, 4).equals("INFO")) riffInfo(list);
            } else if ((id.equals("id3 ") || id.equals("ID3 ")) && length < MAX_BLOCK) {
                id3(in.exactly(body, (int) length));
            }
            at = body + length + (length & 1);
        }
        if (byteRate > 0 && dataSize > 0) duration = dataSize / (double) byteRate;
    }

    void riffInfo(byte[] list) {
        int at = 4;
        while (at + 8 <= list.length) {
            String id = latin1(list, at, at + 4);
            int length = (int) le32(list, at + 4);
            int body = at + 8;
            if (length < 0 || body + length > list.length) break;
            int end = body + length;
            while (end > body && list[end - 1] == 0) end--;
            String value = new String(list, body, end - body, StandardCharsets.UTF_8);
            switch (id) {
                case "INAM": if (title.isEmpty()) title = value; break;
                case "IART": if (artist.isEmpty()) artist = value; break;
                case "IPRD": if (album.isEmpty()) album = value; break;
                case "ICRD": if (year == 0) year = yearOf(value); break;
                case "ITRK": case "IPRT": if (track == 0) track = leadingNumber(value); break;
                case "IGNR": if (genre.isEmpty()) genre = id3Genre(value); break;
                default:
            }
            at = body + length + (length & 1);
        }
    }

    // ---- MP4 ----

    void mp4(Source in) throws IOException {
        long at = 0;
        while (at + 8 <= in.size) {
            byte[] h = in.exactly(at, 8);
            long size = be32(h, 0);
            String type = latin1(h, 4, 8);
            int header = 8;
            if (size == 1) { size = be64(in.exactly(at + 8, 8), 0); header = 16; }
            else if (size == 0) size = in.size - at;
            if (size < header) throw new IOException("bad MP4 atom");
            if (type.equals("moov")) {
                if (size > MAX_BLOCK) throw new IOException("MP4 header too large");
                byte[] moov = in.exactly(at + header, (int) (size - header));
                atoms(moov, 0, moov.length, "moov");
                return;
            }
            at += size;
        }
        throw new IOException("no MP4 movie header");
    }

    private double mvhdDuration;
    private double audioDuration;

    void atoms(byte[] b, int from, int to, String parent) {
        int at = from;
        while (at + 8 <= to) {
            long size = be32(b, at);
            String type = latin1(b, at + 4, at + 8);
            int header = 8;
            if (size == 1 && at + 16 <= to) { size = be64(b, at + 8); header = 16; }
            else if (size == 0) size = to - at;
            if (size < header || at + size > to) break;
            int body = at + header;
            int end = (int) (at + size);
            switch (type) {
                case "trak": case "mdia": case "minf": case "stbl": case "udta": case "ilst":
                    atoms(b, body, end, type);
                    break;
                case "meta":
                    // ISO meta is a full box (version and flags first); QuickTime's is not.
                    boolean full = !(body + 8 <= end && latin1(b, body + 4, body + 8).equals("hdlr"));
                    atoms(b, full ? body + 4 : body, end, type);
                    break;
                case "mvhd": case "mdhd": {
                    int version = u8(b, body);
                    long scale, length;
                    if (version == 1) { scale = be32(b, body + 20); length = be64(b, body + 24); }
                    else { scale = be32(b, body + 12); length = be32(b, body + 16); }
                    if (scale > 0) {
                        double d = length / (double) scale;
                        if (type.equals("mvhd")) mvhdDuration = d;
                        else if (audioDuration == 0) audioDuration = d;
                    }
                    duration = audioDuration > 0 ? audioDuration : mvhdDuration;
                    break;
                }
                case "stsd":
                    // The first sample entry names the codec ("mp4a", "alac", ...).
                    if (codec.isEmpty() && body + 16 <= end) codec = latin1(b, body + 12, body + 16);
                    break;
                default:
                    if (parent.equals("ilst")) ilstItem(type, b, body, end);
            }
            at = end;
        }
    }

    void ilstItem(String type, byte[] b, int from, int to) {
        // Each item holds one or more "data" atoms: type, locale, value.
        String freeformName = null;
        int at = from;
        while (at + 8 <= to) {
            int size = (int) be32(b, at);
            if (size < 8 || at + size > to) break;
            String child = latin1(b, at + 4, at + 8);
            if (child.equals("name") && size >= 12) freeformName = new String(b, at + 12, size - 12, StandardCharsets.UTF_8);
            if (child.equals("data") && size >= 16) {
                int kind = (int) (be32(b, at + 8) & 0xFFFFFF);
                int v = at + 16, e = at + size;
                String text = new String(b, v, e - v, StandardCharsets.UTF_8);
                switch (type) {
                    case "\u00A9nam": if (title.isEmpty()) title = text; break;
                    case "\u00A9ART": if (artist.isEmpty()) artist = text; break;
                    case "\u00A9alb": if (album.isEmpty()) album = text; break;
                    case "aART": if (albumArtist.isEmpty()) albumArtist = text; break;
                    case "\u00A9day": if (year == 0) year = yearOf(text); break;
                    case "\u00A9lyr": if (lyrics.isEmpty()) lyrics = text; break;
                    case "\u00A9gen": if (genre.isEmpty()) genre = text; break;
                    // The ID3v1 genre number plus one.
                    case "gnre": if (e - v >= 2 && genre.isEmpty()) genre = v1Genre(be16(b, v) - 1); break;
                    case "trkn": if (e - v >= 4 && track == 0) track = be16(b, v + 2); break;
                    case "disk": if (e - v >= 4 && disc == 0) disc = be16(b, v + 2); break;
                    case "covr": picture(b, v, e, kind == 14 ? "image/png" : kind == 13 ? "image/jpeg" : null); break;
                    case "----":
                        if (freeformName != null) comment(freeformName, text);
                        break;
                    default:
                }
            }
            at += size;
        }
    }

    // ---- ID3v2 ----

    /** A whole ID3v2 tag, header included. */
    void id3(byte[] tag) {
        if (!startsWith(tag, "ID3") || tag.length < 10) return;
        int version = u8(tag, 3);
        int flags = u8(tag, 5);
        int size = Math.min(synchsafe(tag, 6), tag.length - 10);
        byte[] b = java.util.Arrays.copyOfRange(tag, 10, 10 + size);
        if (version < 4 && (flags & 0x80) != 0) b = unsynchronise(b, 0, b.length);
        int at = 0;
        if ((flags & 0x40) != 0 && version >= 3 && b.length >= 4) {
            at = version == 4 ? synchsafe(b, 0) : (int) be32(b, 0) + 4;
        }
        int idLength = version == 2 ? 3 : 4;
        int headerLength = version == 2 ? 6 : 10;
        while (at + headerLength <= b.length) {
            String id = latin1(b, at, at + idLength);
            if (id.charAt(0) == 0) break;
            int length;
            int frameFlags = 0;
            if (version == 2) length = be24(b, at + 3);
            else if (version == 4) length = synchsafe(b, at + 4);
            else length = (int) be32(b, at + 4);
            if (version >= 3) frameFlags = be16(b, at + 8);
            int body = at + headerLength;
            if (length < 0 || body + length > b.length) break;
            int from = body, to = body + length;
            byte[] data = b;
            if (version == 4) {
                if ((frameFlags & 0x0001) != 0) from += 4;  // data length indicator
                if ((frameFlags & 0x0002) != 0 || (flags & 0x80) != 0) {
                    data = unsynchronise(b, from, to);
                    from = 0;
                    to = data.length;
                }
            }
            boolean compressedOrEncrypted = version == 3 ? (frameFlags & 0x00C0) != 0 : version == 4 && (frameFlags & 0x000C) != 0;
            if (!compressedOrEncrypted && to > from) id3Frame(id, data, from, to);
            at = body + length;
        }
    }

    static byte[] unsynchronise(byte[] b, int from, int to) {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream(to - from);
        for (int i = from; i < to; i++) {
            out.write(b[i]);
            if ((b[i] & 0xFF) == 0xFF && i + 1 < to && b[i + 1] == 0) i++;
        }
        return out.toByteArray();
    }

    static Charset id3Charset(int encoding) {
        switch (encoding) {
            case 1: return StandardCharsets.UTF_16;
            case 2: return StandardCharsets.UTF_16BE;
            case 3: return StandardCharsets.UTF_8;
            default: return StandardCharsets.ISO_8859_1;
        }
    }

    /** End of a terminated string in the given encoding (index of its terminator). */
    static int terminator(byte[] b, int from, int to, int encoding) {
        if (encoding == 1 || encoding == 2) {
            for (int i = from; i + 1 < to; i += 2) if (b[i] == 0 && b[i + 1] == 0) return i;
            return to;
        }
        for (int i = from; i < to; i++) if (b[i] == 0) return i;
        return to;
    }

    static int afterTerminator(int end, int to, int encoding) {
        return Math.min(to, end + (encoding == 1 || encoding == 2 ? 2 : 1));
    }

    /** The values of a text frame: several are separated by terminators in ID3v2.4. */
    static List<String> id3Texts(byte[] b, int from, int to) {
        int encoding = u8(b, from);
        List<String> values = new ArrayList<>();
        int at = from + 1;
        while (at < to) {
            int end = terminator(b, at, to, encoding);
            String value = decode(b, at, end, encoding);
            if (!value.isEmpty()) values.add(value);
            at = afterTerminator(end, to, encoding);
            if (end == to) break;
        }
        return values;
    }

    static String decode(byte[] b, int from, int to, int encoding) {
        if (to <= from) return "";
        String s = new String(b, from, to - from, id3Charset(encoding));
        if (!s.isEmpty() && s.charAt(0) == '\uFEFF') s = s.substring(1);
        return s;
    }

    void id3Frame(String id, byte[] b, int from, int to) {
        switch (id) {
            case "TIT2": case "TT2": if (title.isEmpty()) title = first(id3Texts(b, from, to)); break;
            case "TPE1": case "TP1": if (artist.isEmpty()) artist = String.join(", ", id3Texts(b, from, to)); break;
            case "TALB": case "TAL": if (album.isEmpty()) album = first(id3Texts(b, from, to)); break;
            case "TPE2": case "TP2": if (albumArtist.isEmpty()) albumArtist = first(id3Texts(b, from, to)); break;
            case "TRCK": case "TRK": if (track == 0) track = leadingNumber(first(id3Texts(b, from, to))); break;
            case "TPOS": case "TPA": if (disc == 0) disc = leadingNumber(first(id3Texts(b, from, to))); break;
            case "TYER": case "TYE": case "TDRC": case "TDOR": if (year == 0) year = yearOf(first(id3Texts(b, from, to))); break;
            case "TCON": case "TCO":
                for (String value : id3Texts(b, from, to)) {
                    if (!genre.isEmpty()) break;
                    genre = id3Genre(value);
                }
                break;
            case "TXXX": case "TXX": {
                List<String> parts = id3Texts(b, from, to);
                if (parts.size() >= 2) {
                    String key = parts.get(0).toUpperCase(Locale.ROOT);
                    if (key.equals("USLT") || key.equals("LYRICS") || key.equals("UNSYNCEDLYRICS")) {
                        if (lyrics.isEmpty()) lyrics = parts.get(1);
                    } else if (key.equals("ALBUM ARTIST") || key.equals("ALBUMARTIST")) {
                        if (albumArtist.isEmpty()) albumArtist = parts.get(1);
                    } else {
                        gains.tag(key, parts.get(1));
                    }
                }
                break;
            }
            case "USLT": case "ULT": {
                int encoding = u8(b, from);
                int at = from + 4;  // encoding and language
                int end = terminator(b, at, to, encoding);
                at = afterTerminator(end, to, encoding);
                if (lyrics.isEmpty()) lyrics = decode(b, at, to, encoding);
                break;
            }
            case "APIC": {
                int encoding = u8(b, from);
                int mimeEnd = terminator(b, from + 1, to, 0);
                String mime = latin1(b, from + 1, mimeEnd);
                int type = mimeEnd + 1 < to ? u8(b, mimeEnd + 1) : 0;
                int descEnd = terminator(b, mimeEnd + 2, to, encoding);
                int data = afterTerminator(descEnd, to, encoding);
                if (type == 3 && cover != null && wantCover) cover = null;  // the front cover wins
                picture(b, data, to, mime);
                break;
            }
            case "PIC": {
                int encoding = u8(b, from);
                String format = latin1(b, from + 1, from + 4).toLowerCase(Locale.ROOT);
                int descEnd = terminator(b, from + 5, to, encoding);
                picture(b, afterTerminator(descEnd, to, encoding), to, format.equals("png") ? "image/png" : "image/jpeg");
                break;
            }
            default:
        }
    }

    /** The ID3v1 genres with Winamp's additions, by number. */
    static final String[] GENRES = {
        "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
        "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
        "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
        "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel",
        "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
        "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
        "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk", "Jungle",
        "Native American", "Cabaret", "New Wave", "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
        "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock",
        "National Folk", "Swing", "Fast Fusion", "Bebop", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde",
        "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus",
        "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
        "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
        "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A Cappella", "Euro-House",
        "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore Techno", "Terror", "Indie", "BritPop", "Punk",
        "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
        "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "Jpop", "Synthpop",
        "Abstract", "Art Rock", "Baroque", "Bhangra", "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM",
        "Eclectic", "Electro", "Electroclash", "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient",
        "Industro-Goth", "Jam Band", "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz",
        "Post-Punk", "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music", "Neoclassical",
        "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast", "Indie Rock", "G-Funk", "Dubstep",
        "Garage Rock", "Psybient",
    };

    /** The name of an ID3v1 genre number; "" for 255 (none) and numbers past the table. */
    static String v1Genre(int n) { return n >= 0 && n < GENRES.length ? GENRES[n] : ""; }

    /**
     * A genre as ID3 writes it: a name, a number ("13"), a number in brackets
     * ("(13)"), that followed by a refinement ("(4)Eurodisco", which wins), "(RX)"
     * and "(CR)" for remix and cover, "((" for a name starting with a bracket.
     */
    static String id3Genre(String value) {
        String v = value.trim();
        if (v.startsWith("((")) return v.substring(1);
        String fromNumber = "";
        while (v.startsWith("(")) {
            int close = v.indexOf(')');
            if (close < 0) break;
            String inside = v.substring(1, close);
            String name = inside.equals("RX") ? "Remix" : inside.equals("CR") ? "Cover" : numberedGenre(inside);
            if (name == null) break;
            if (fromNumber.isEmpty()) fromNumber = name;
            v = v.substring(close + 1).trim();
        }
        if (!v.isEmpty()) {
            String name = numberedGenre(v);
            return name != null ? name : v;
        }
        return fromNumber;
    }

    /** The genre a text of digits names, "" for an unknown number; null when the text is not a number. */
    private static String numberedGenre(String text) {
        if (text.isEmpty() || text.length() > 3) return null;
        for (int i = 0; i < text.length(); i++) if (text.charAt(i) < '0' || text.charAt(i) > '9') return null;
        return v1Genre(Integer.parseInt(text));
    }

    static String first(List<String> values) { return values.isEmpty() ? "" : values.get(0); }

    // ---- MP3 ----

    static final int[][] BITRATES = {
        // MPEG-1 layers I, II, III
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
        // MPEG-2 and 2.5 layer I, then II and III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    static final int[][] RATES = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

    /** Start of the audio after any leading ID3v2 tags. */
    long leadingId3(Source in) throws IOException {
        long at = 0;
        for (int guard = 0; guard < 4; guard++) {
            byte[] h = in.bytes(at, 10);
            if (!startsWith(h, "ID3") || h.length < 10) break;
            int size = synchsafe(h, 6) + 10 + ((u8(h, 5) & 0x10) != 0 ? 10 : 0);
            if (guard == 0 && size <= MAX_BLOCK) id3(in.exactly(at, (int) Math.min(size, in.size - at)));
            at += size;
        }
        return at;
    }

    void mp3(Source in) throws IOException {
        long audio = leadingId3(in);
        long end = in.size;
        byte[] tail = in.bytes(Math.max(0, in.size - 128), 128);
        if (tail.length == 128 && startsWith(tail, "TAG")) {
            end -= 128;
            if (title.isEmpty()) title = trimLatin1(tail, 3, 33);
            if (artist.isEmpty()) artist = trimLatin1(tail, 33, 63);
            if (album.isEmpty()) album = trimLatin1(tail, 63, 93);
            if (year == 0) year = yearOf(trimLatin1(tail, 93, 97));
            if (track == 0 && tail[125] == 0 && tail[126] != 0) track = u8(tail, 126);
            if (genre.isEmpty()) genre = v1Genre(u8(tail, 127));
        }
        byte[] window = in.bytes(audio, 1 << 16);
        for (int i = 0; i + 4 <= window.length; i++) {
            if (u8(window, i) != 0xFF || (u8(window, i + 1) & 0xE0) != 0xE0) continue;
            int h1 = u8(window, i + 1), h2 = u8(window, i + 2), h3 = u8(window, i + 3);
            int versionBits = (h1 >> 3) & 3, layerBits = (h1 >> 1) & 3;
            int bitrateIndex = h2 >> 4, rateIndex = (h2 >> 2) & 3;
            if (versionBits == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) continue;
            boolean mpeg1 = versionBits == 3;
            int layer = 4 - layerBits;
            int rate = RATES[versionBits][rateIndex];
            int kbps = BITRATES[mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4)][bitrateIndex];
            int samplesPerFrame = layer == 1 ? 384 : (layer == 3 && !mpeg1) ? 576 : 1152;
            boolean mono = (h3 >> 6) == 3;
            int sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
            int xing = i + 4 + sideInfo;
            long frames = -1;
            if (xing + 12 <= window.length) {
                String tagName = latin1(window, xing, xing + 4);
                if (tagName.equals("Xing") || tagName.equals("Info")) {
                    long f = be32(window, xing + 4);
                    if ((f & 1) != 0) frames = be32(window, xing + 8);
                }
            }
            int vbri = i + 4 + 32;
            if (frames < 0 && vbri + 18 <= window.length && latin1(window, vbri, vbri + 4).equals("VBRI")) {
                frames = be32(window, vbri + 14);
            }
            if (frames <= 0 && !nextFrameFollows(window, i, layer, mpeg1, kbps, rate, h1, h2, end - audio)) continue;
            if (frames > 0) duration = frames * (double) samplesPerFrame / rate;
            else duration = (end - audio - i) * 8.0 / (kbps * 1000.0);
            return;
        }
        // Tags without audio that can be found: the tags count, the length stays
        // unknown (0) rather than guessed.
        if (title.isEmpty() && artist.isEmpty() && album.isEmpty()) throw new IOException("no MPEG audio frame");
    }

    /**
     * Whether another frame header of the same stream starts where this frame
     * ends: two bytes of damaged data look like a frame header often enough that
     * a length computed from one alone would be made up.
     */
    static boolean nextFrameFollows(byte[] window, int i, int layer, boolean mpeg1, int kbps, int rate, int h1, int h2,
            long audioLength) {
        int padding = (h2 >> 1) & 1;
        int length = layer == 1 ? (12 * kbps * 1000 / rate + padding) * 4
                : (layer == 3 && !mpeg1 ? 72 : 144) * kbps * 1000 / rate + padding;
        long next = (long) i + length;
        if (next >= audioLength) return next <= audioLength + 1;  // the frame ends the file
        if (next + 4 > window.length) return window.length < audioLength;  // past what was read: trusted
        int n = (int) next;
        return u8(window, n) == 0xFF && (u8(window, n + 1) & 0xFE) == (h1 & 0xFE)
                && ((u8(window, n + 2) >> 2) & 3) == ((h2 >> 2) & 3) && (u8(window, n + 2) >> 4) != 15
                && (u8(window, n + 2) >> 4) != 0;
    }

    static String trimLatin1(byte[] b, int from, int to) {
        int end = from;
        while (end < to && b[end] != 0) end++;
        return latin1(b, from, end).trim();
    }

    // ---- raw AAC (ADTS) ----

    void adts(Source in) throws IOException {
        long at = leadingId3(in);
        long frames = 0;
        int rate = 0;
        final int[] rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
        while (at + 7 <= in.size) {
            byte[] h = in.exactly(at, 7);
            if (u8(h, 0) != 0xFF || (u8(h, 1) & 0xF6) != 0xF0) break;
            int rateIndex = (u8(h, 2) >> 2) & 0xF;
            if (rateIndex < rates.length) rate = rates[rateIndex];
            int length = ((u8(h, 3) & 3) << 11) | (u8(h, 4) << 3) | (u8(h, 5) >> 5);
            if (length < 7) break;
            frames += (u8(h, 6) & 3) + 1;
            at += length;
        }
        if (frames == 0 || rate == 0) throw new IOException("no ADTS frames");
        duration = frames * 1024.0 / rate;
    }
}
