package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.Arrays;
import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class JsonTest {
    @Test
    void roundTripKeepsTextNumbersAndOrder() throws Exception {
        String text = "{\"b\":1,\"a\":[true,false,null,-2.5e1,\"\\u0451\\n\\\"x\\\"\"],\"c\":{}}";
        Object value = Json.parse(text);
        Map<String, Object> o = Json.object(value);
        assertEquals(List.of("b", "a", "c"), List.copyOf(o.keySet()));
        assertEquals(Arrays.asList(true, false, null, -25.0, "ё\n\"x\""), o.get("a"));
        assertEquals("{\"b\":1,\"a\":[true,false,null,-25,\"ё\\n\\\"x\\\"\"],\"c\":{}}", Json.write(value));
        // Line and paragraph separators are escaped, so the text is safe inside a script.
        assertEquals("\"\\u2028\\u0001\"", Json.write("\u2028\u0001"));
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "{", "[1,]", "{\"a\" 1}", "tru", "01x", "\"abc", "{\"a\":1} x", "\"\\q\"", "\"\u0001\"", "-", "1.", "[1e]"})
    void malformedTextIsRefused(String text) {
        assertThrows(Json.Error.class, () -> Json.parse(text));
    }

    @Test
    void deepNestingIsRefusedNotCrashed() {
        assertThrows(Json.Error.class, () -> Json.parse("[".repeat(100_000)));
    }
}
