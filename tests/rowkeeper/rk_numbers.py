"""Random number texts for the decoder tests."""


def random_number_text(rnd):
    """A number's text of any length and form: sign, whole part, fraction, exponent; runs of zeros
    and nines among random digits."""
    def digits(n):
        out = ""
        while len(out) < n:
            out += rnd.choice(["0123456789"[rnd.randrange(10)], "0" * rnd.randrange(1, 8), "9" * rnd.randrange(1, 8)])
        return out[:n]
    whole_len = rnd.choice([1, 1, 1, 2, 3, rnd.randrange(1, 22)])
    whole = "0" if rnd.random() < 0.2 else str(rnd.randrange(1, 10)) + digits(whole_len - 1)
    fraction = "" if rnd.random() < 0.15 else "." + digits(rnd.choice([rnd.randrange(1, 18), rnd.randrange(1, 26)]))
    exponent = rnd.choice(["", "", "", f"e{rnd.randrange(-330, 312)}", f"E+{rnd.randrange(0, 30)}",
                           f"e-{rnd.randrange(300, 330)}", f"e{rnd.randrange(300, 312)}"])
    return rnd.choice(["", "-"]) + whole + fraction + exponent
