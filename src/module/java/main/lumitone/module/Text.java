package lumitone.module;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.text.Normalizer;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.Locale;
import java.util.regex.Pattern;

/** Text folding for search and matching, and the stable ids made from text. */
public final class Text {
    private Text() {}

    private static final Pattern MARKS = Pattern.compile("\\p{M}+");
    private static final Pattern BRACKETS = Pattern.compile("[(\\[{][^)\\]}]*[)\\]}]");
    private static final Pattern TRACK_ID = Pattern.compile("^[a-z]{2}:[A-Za-z0-9_-]{1,64}$");

    /**
     * Lower case, compatibility-decomposed, marks dropped (so "Ё" finds "е" and
     * "é" finds "e", while "й" stays "й"), letters such as æ, ø, ß and ł spelt out
     * ("ae", "o", "ss", "l"), anything but letters and digits turned into single spaces.
     */
    public static String fold(String text) {
        if (text == null || text.isEmpty()) return "";
        boolean plain = true;
        for (int i = 0; i < text.length() && plain; i++) {
            char c = text.charAt(i);
            plain = c < 128 && (c >= 'a' && c <= 'z' || c >= '0' && c <= '9' || c == ' ');
        }
        String s = text;
        if (!plain) {
            s = Normalizer.normalize(text, Normalizer.Form.NFKD);
            // й is a letter of its own in Russian, not и with a mark: put it back
            // together before the marks go (ё still folds to е).
            if (s.indexOf('\u0306') >= 0) s = s.replace("\u0438\u0306", "\u0439").replace("\u0418\u0306", "\u0419");
            s = MARKS.matcher(s).replaceAll("");
            s = s.toLowerCase(Locale.ROOT);
            s = letters(s);
        }
        StringBuilder out = new StringBuilder(s.length());
        boolean space = true;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (Character.isLetterOrDigit(c)) {
                out.append(c);
                space = false;
            } else if (!space) {
                out.append(' ');
                space = true;
            }
        }
        int n = out.length();
        if (n > 0 && out.charAt(n - 1) == ' ') out.setLength(n - 1);
        return out.toString();
    }

    /** Letters that no decomposition splits, written as their usual Latin spelling. */
    private static String letters(String s) {
        StringBuilder out = null;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            String r;
            switch (c) {
                case '\u00e6': r = "ae"; break;  // æ
                case '\u00f8': r = "o"; break;   // ø
                case '\u00f0': r = "d"; break;   // ð
                case '\u00fe': r = "th"; break;  // þ
                case '\u0142': r = "l"; break;   // ł
                case '\u00df': r = "ss"; break;  // ß (ẞ lower-cases to it)
                case '\u0111': r = "d"; break;   // đ
                default: r = null;
            }
            if (r == null) {
                if (out != null) out.append(c);
                continue;
            }
            if (out == null) out = new StringBuilder(s.length() + 4).append(s, 0, i);
            out.append(r);
        }
        return out == null ? s : out.toString();
    }

    /** A title for matching: bracketed notes ("(Remastered)", "[Live]") and " - ..." suffixes dropped. */
    public static String bareTitle(String title) {
        String s = BRACKETS.matcher(title == null ? "" : title).replaceAll(" ");
        int dash = s.indexOf(" - ");
        if (dash > 0) s = s.substring(0, dash);
        String folded = fold(s);
        return folded.isEmpty() ? fold(title) : folded;
    }

    /** The separate artists of an artist text ("A feat. B", "A & B", "A, B"). */
    public static List<String> artists(String artist) {
        String s = fold(artist == null ? "" : artist.replace("&", ",").replace(";", ",").replace("/", ","));
        List<String> out = new ArrayList<>();
        String original = artist == null ? "" : artist.replace("&", ",").replace(";", ",").replace("/", ",");
        for (String part : original.split(",|(?i)\\s(feat\\.?|ft\\.?|featuring|x|vs\\.?)\\s")) {
            String f = fold(part);
            if (!f.isEmpty()) out.add(f);
        }
        if (out.isEmpty() && !s.isEmpty()) out.add(s);
        return out;
    }

    public static boolean isTrackId(String id) { return id != null && TRACK_ID.matcher(id).matches(); }

    /** Base64url (no padding) of the first `bytes` bytes of the SHA-256 of the text. */
    public static String hash(String text, int bytes) {
        try {
            byte[] digest = MessageDigest.getInstance("SHA-256").digest(text.getBytes(StandardCharsets.UTF_8));
            return Base64.getUrlEncoder().withoutPadding().encodeToString(java.util.Arrays.copyOf(digest, bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    /** The file name stem the host uses for a track id: every ":" becomes "_". */
    public static String fileStem(String id) { return id.replace(':', '_'); }
}
