"""Second-generation agent node processor (the `stepgate` extension module)."""
