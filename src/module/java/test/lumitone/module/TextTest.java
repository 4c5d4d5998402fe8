package lumitone.module;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import java.util.Map;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Search folding: what a query and a text must fold to alike. */
class TextTest {
    @ParameterizedTest(name = "{0} -> {1}")
    @CsvSource({
        "Æther,            aether",
        "Sigur Rós Ætt,    sigur ros aett",
        "Mø,               mo",
        "Øresund,          oresund",
        "Guðrún,           gudrun",
        "Þórr,             thorr",
        "Łódź,             lodz",
        "Straße,           strasse",
        "GROẞE,            grosse",
        "Đorđe,            dorde",
        "Мой путь,         мой путь",
        "ЙОГА,             йога",
        "Мои песни,        мои песни",
        "Ёлка,             елка",
        "café,             cafe",
        "Ü-ber,            u ber",
        "'The  Beatles!',  the beatles",
    })
    void folds(String text, String folded) {
        assertEquals(folded, Text.fold(text));
    }

    @Test
    void searchKeepsЙApartFromИ() throws Exception {
        Snapshot s = Songs.snapshot(
                Songs.entry("/m/1.mp3", "Мой путь", "Артист", "", 0, 1),
                Songs.entry("/m/2.mp3", "Мои песни", "Артист", "", 0, 1),
                Songs.entry("/m/3.mp3", "Ёжик", "Łukasz Ø", "", 0, 1));
        Library library = new Library(java.nio.file.Files.createTempDirectory("fold"), List.of());
        library.use(s);
        Catalog catalog = new Catalog(library, new Covers());
        for (String[] c : new String[][] {{"мой", "Мой путь"}, {"мои", "Мои песни"}, {"ежик", "Ёжик"},
                {"lukasz o", "Ёжик"}}) {
            Map<String, Object> reply = Json.object(Json.parse(catalog.answer("/api/search?q=" + c[0])));
            assertEquals(List.of(c[1]), Songs.titles(reply.get("tracks")), c[0]);
        }
    }
}
