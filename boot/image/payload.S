/* The compressed kernel: one zstd frame and its decompressed size (u32). */
	.section .payload, "a"
	.globl payload_data
	.type payload_data, @object
payload_data:
	.incbin "payload.bin"
	.globl payload_data_end
payload_data_end:
	.size payload_data, . - payload_data
