// RFB vocabulary and pixel format.
