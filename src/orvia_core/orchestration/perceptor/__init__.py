"""Perceptors: observations derived from the sensors."""
