package lumitone.module;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A small JSON reader and writer. Values are null, Boolean, Double, String,
 * List&lt;Object&gt; and Map&lt;String, Object&gt; (insertion order kept). Kept here
 * rather than pulling a JSON library onto the start-up path.
 */
public final class Json {
    private Json() {}

    public static final class Error extends Exception {
        private static final long serialVersionUID = 1L;

        Error(String message) { super(message); }
    }

    public static Object parse(String text) throws Error {
        Json.Reader reader = new Json.Reader(text);
        reader.space();
        Object value = reader.value(0);
        reader.space();
        if (reader.at < text.length()) throw new Error("trailing text");
        return value;
    }

    /** The value if it is an object, else an empty one. */
    @SuppressWarnings("unchecked")
    public static Map<String, Object> object(Object value) {
        return value instanceof Map ? (Map<String, Object>) value : new LinkedHashMap<>();
    }

    @SuppressWarnings("unchecked")
    public static List<Object> array(Object value) {
        return value instanceof List ? (List<Object>) value : new ArrayList<>();
    }

    public static String text(Object value) { return value instanceof String ? (String) value : ""; }

    public static double number(Object value) { return value instanceof Number ? ((Number) value).doubleValue() : 0; }

    private static final class Reader {
        final String s;
        int at;

        Reader(String s) { this.s = s; }

        void space() {
            while (at < s.length()) {
                char c = s.charAt(at);
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
                at++;
            }
        }

        Object value(int depth) throws Error {
            if (depth > 200) throw new Error("too deep");
            if (at >= s.length()) throw new Error("unexpected end");
            char c = s.charAt(at);
            switch (c) {
                case '{': {
                    at++;
                    Map<String, Object> map = new LinkedHashMap<>();
                    space();
                    if (peek('}')) return map;
                    for (;;) {
                        space();
                        if (at >= s.length() || s.charAt(at) != '"') throw new Error("key expected");
                        String key = string();
                        space();
                        expect(':');
                        space();
                        map.put(key, value(depth + 1));
                        space();
                        if (peek('}')) return map;
                        expect(',');
                    }
                }
                case '[': {
                    at++;
                    List<Object> list = new ArrayList<>();
                    space();
                    if (peek(']')) return list;
                    for (;;) {
                        space();
                        list.add(value(depth + 1));
                        space();
                        if (peek(']')) return list;
                        expect(',');
                    }
                }
                case '"':
                    return string();
                case 't': word("true"); return Boolean.TRUE;
                case 'f': word("false"); return Boolean.FALSE;
                case 'n': word("null"); return null;
                default:
                    return number();
            }
        }

        boolean peek(char c) {
            if (at < s.length() && s.charAt(at) == c) { at++; return true; }
            return false;
        }

        void expect(char c) throws Error {
            if (!peek(c)) throw new Error("'" + c + "' expected");
        }

        void word(String w) throws Error {
            if (!s.startsWith(w, at)) throw new Error("bad literal");
            at += w.length();
        }

        Object number() throws Error {
            int start = at;
            if (peek('-')) { /* sign */ }
            int digits = at;
            while (at < s.length() && Character.isDigit(s.charAt(at)) && s.charAt(at) < 128) at++;
            if (at == digits) throw new Error("bad number");
            if (peek('.')) {
                int frac = at;
                while (at < s.length() && s.charAt(at) >= '0' && s.charAt(at) <= '9') at++;
                if (at == frac) throw new Error("bad number");
            }
            if (at < s.length() && (s.charAt(at) == 'e' || s.charAt(at) == 'E')) {
                at++;
                if (at < s.length() && (s.charAt(at) == '+' || s.charAt(at) == '-')) at++;
                int exp = at;
                while (at < s.length() && s.charAt(at) >= '0' && s.charAt(at) <= '9') at++;
                if (at == exp) throw new Error("bad number");
            }
            try {
                return Double.parseDouble(s.substring(start, at));
            } catch (NumberFormatException e) {
                throw new Error("bad number");
            }
        }

        String string() throws Error {
            at++;  // opening quote
            StringBuilder out = new StringBuilder();
            for (;;) {
                if (at >= s.length()) throw new Error("unterminated string");
                char c = s.charAt(at++);
                if (c == '"') return out.toString();
                if (c < 0x20) throw new Error("control character in string");
                if (c != '\\') { out.append(c); continue; }
                if (at >= s.length()) throw new Error("bad escape");
                char e = s.charAt(at++);
                switch (e) {
                    case '"': out.append('"'); break;
                    case '\\': out.append('\\'); break;
                    case '/': out.append('/'); break;
                    case 'b': out.append('\b'); break;
                    case 'f': out.append('\f'); break;
                    case 'n': out.append('\n'); break;
                    case 'r': out.append('\r'); break;
                    case 't': out.append('\t'); break;
                    case 'u':
                        if (at + 4 > s.length()) throw new Error("bad escape");
                        try {
                            out.append((char) Integer.parseInt(s.substring(at, at + 4), 16));
                        } catch (NumberFormatException x) {
                            throw new Error("bad escape");
                        }
                        at += 4;
                        break;
                    default:
                        throw new Error("bad escape");
                }
            }
        }
    }

    public static String write(Object value) {
        StringBuilder out = new StringBuilder();
        write(out, value);
        return out.toString();
    }

    @SuppressWarnings("unchecked")
    public static void write(StringBuilder out, Object value) {
        if (value == null) {
            out.append("null");
        } else if (value instanceof Raw) {
            out.append(((Raw) value).text);
        } else if (value instanceof String) {
            quote(out, (String) value);
        } else if (value instanceof Boolean) {
            out.append(value.toString());
        } else if (value instanceof Integer || value instanceof Long) {
            out.append(value.toString());
        } else if (value instanceof Number) {
            double d = ((Number) value).doubleValue();
            if (!Double.isFinite(d)) out.append("null");
            else if (d == Math.rint(d) && Math.abs(d) < 1e15) out.append((long) d);
            else out.append(d);
        } else if (value instanceof Map) {
            out.append('{');
            boolean first = true;
            for (Map.Entry<String, Object> e : ((Map<String, Object>) value).entrySet()) {
                if (!first) out.append(',');
                first = false;
                quote(out, e.getKey());
                out.append(':');
                write(out, e.getValue());
            }
            out.append('}');
        } else if (value instanceof Iterable) {
            out.append('[');
            boolean first = true;
            for (Object item : (Iterable<Object>) value) {
                if (!first) out.append(',');
                first = false;
                write(out, item);
            }
            out.append(']');
        } else {
            quote(out, value.toString());
        }
    }

    static void quote(StringBuilder out, String s) {
        out.append('"');
        // Runs of plain characters are copied at once: replies are mostly plain text.
        int plain = 0;
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            String escape;
            switch (c) {
                case '"': escape = "\\\""; break;
                case '\\': escape = "\\\\"; break;
                case '\n': escape = "\\n"; break;
                case '\r': escape = "\\r"; break;
                case '\t': escape = "\\t"; break;
                default:
                    // U+2028/2029 escaped too, so the text is safe inside a script.
                    if (c < 0x20 || c == 0x2028 || c == 0x2029) escape = String.format("\\u%04x", (int) c);
                    else continue;
            }
            out.append(s, plain, i).append(escape);
            plain = i + 1;
        }
        out.append(s, plain, s.length()).append('"');
    }

    /** JSON text made elsewhere, written as it is. */
    public static final class Raw {
        final String text;

        public Raw(String text) { this.text = text; }

        @Override
        public String toString() { return text; }
    }

    /** A map built from key, value pairs, in order. */
    public static Map<String, Object> obj(Object... pairs) {
        Map<String, Object> map = new LinkedHashMap<>();
        for (int i = 0; i + 1 < pairs.length; i += 2) map.put((String) pairs[i], pairs[i + 1]);
        return map;
    }
}
