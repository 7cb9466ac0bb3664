def test_glib_warning_becomes_python_warning(run_isolated):
    result = run_isolated("""
        import warnings
        import gi._gi
        from gi.repository import GObject
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            GObject.signal_lookup("notify", GObject.type_from_name("gint"))
        [w] = caught
        assert w.category is gi._gi.Warning, w.category
        assert "signal_lookup" in str(w.message), str(w.message)
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    assert "CRITICAL" not in result.stderr


def test_warning_filter_can_turn_it_into_an_error(run_isolated):
    result = run_isolated("""
        import warnings
        import gi._gi
        from gi.repository import GObject
        warnings.simplefilter("error", gi._gi.Warning)
        try:
            GObject.signal_lookup("notify", GObject.type_from_name("gint"))
        except gi._gi.Warning as error:
            print("raised")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "raised"


def test_other_domains_are_left_to_glib(run_isolated):
    result = run_isolated("""
        import warnings
        import gi._gi
        from gi.repository import GLib
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            GLib.log_default_handler("Elsewhere", GLib.LogLevelFlags.LEVEL_WARNING, "left alone", None)
        print(len(caught))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "0"
    assert "left alone" in result.stderr
