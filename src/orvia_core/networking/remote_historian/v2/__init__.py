"""Second-generation historian processor (the rowkeeper module)."""
