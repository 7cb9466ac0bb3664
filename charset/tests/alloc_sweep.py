"""The paths the allocation-failure sweep runs for the charset engine
(./run alloc-sweep charset)."""

from allocfail import Sweep

SAMPLE = ("Не удалось открыть файл: недостаточно прав доступа. Проверьте настройки "
          "и повторите попытку позже.")

SWEEPS = [
    Sweep("charset-import", body="import glyphsift.md, glyphsift.cd"),
    Sweep("charset-detect", prepare=f"""
        import glyphsift.cd as cd
        import glyphsift.md as md
        RAW = {SAMPLE!r}.encode("cp1251")
    """, body="""
        for candidate in ("cp1251", "cp1252", "koi8_r"):
            decoded = RAW.decode(candidate, errors="replace")
            md.mess_ratio(decoded, 1.0)
            cd.coherence_ratio(decoded)
        cd.encoding_languages("cp1251")
    """),
]
