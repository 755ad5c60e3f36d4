"""CRC-16/X.25 from its definition (reflected polynomial 0x1021, initial 0xFFFF, result
complemented), checked against the catalogue's check value on import. Shared by the readers that
decode the manager's store files."""


def crc16_x25(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


assert crc16_x25(b'123456789') == 0x906E
