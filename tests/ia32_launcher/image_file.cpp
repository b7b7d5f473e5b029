// Reading the image file from the launcher's own volume: the loaded image's
// device, its simple file system, the root directory, the file's size from
// its information record, then the whole file into pool memory.
#include "tests/ia32_launcher/launcher.h"

namespace launcher {

namespace {

// The file's size, from an information record in pool memory sized by a
// first call that asks for the size it needs.
efi32::status file_size(efi32::file_protocol* file, uint64_t* size) {
  efi32::boot_services* const bs = system->BootServices;
  efi32::uintn needed = 0;
  // With no buffer and a size of zero, buffer_too_small is the one useful answer, as it fills in
  // `needed`. Even success is turned into load_error, since it leaves no length to allocate.
  efi32::status status = file->GetInfo(file, &efi32::file_info_guid, &needed, nullptr);
  if (status != efi32::buffer_too_small)
    return fail(u"cannot ask for the file's information", status != efi32::success ? status : efi32::load_error);
  void* info = nullptr;
  status = bs->AllocatePool(efi32::loader_data, needed, &info);
  if (status != efi32::success) return fail(u"no pool for the file's information", status);
  status = file->GetInfo(file, &efi32::file_info_guid, &needed, info);
  if (status == efi32::success) *size = static_cast<const efi32::file_info*>(info)->FileSize;
  else fail(u"cannot read the file's information", status);
  // A failed second call falls through to here as well, so the record is freed on both paths.
  bs->FreePool(info);
  return status;
}

// On success the caller owns the pool buffer in `out` and must free it; on failure `out` is left
// untouched.
efi32::status read_whole(efi32::file_protocol* file, file_contents* out) {
  efi32::boot_services* const bs = system->BootServices;
  uint64_t size = 0;
  efi32::status status = file_size(file, &size);
  if (status != efi32::success) return status;
  // The upper bound keeps the casts to 32 bits below exact.
  if (size == 0 || size > 0x7fffffff) {
    begin();
    print(u"the image file's size ");
    print_hex(size);
    print(u" is not one to load");
    end();
    return efi32::load_error;
  }
  void* data = nullptr;
  status = bs->AllocatePool(efi32::loader_data, static_cast<efi32::uintn>(size), &data);
  if (status != efi32::success) return fail(u"no pool for the image file", status);

  auto* const bytes = static_cast<uint8_t*>(data);
  uint32_t done = 0;
  while (done < size) {
    // A read may return less than asked: for 0x5000 bytes, a first read of 0x3000 leaves 0x2000 to
    // ask for at offset 0x3000.
    efi32::uintn chunk = static_cast<uint32_t>(size) - done;
    status = file->Read(file, &chunk, bytes + done);
    // A successful read of zero bytes means the file ended early; without this test the loop would
    // never finish.
    if (status != efi32::success || chunk == 0) {
      bs->FreePool(data);
      return fail(u"cannot read the image file to its end", status != efi32::success ? status : efi32::load_error);
    }
    done += chunk;
  }
  out->data = bytes;
  out->size = done;
  return efi32::success;
}

}  // namespace

efi32::status read_image_file(const efi32::loaded_image_protocol* self, const char16_t* path,
                              file_contents* out) {
  void* interface = nullptr;
  efi32::status status =
      system->BootServices->HandleProtocol(self->DeviceHandle, &efi32::simple_file_system_protocol_guid, &interface);
  if (status != efi32::success) return fail(u"the launcher's device has no file system", status);
  auto* const volume = static_cast<efi32::simple_file_system_protocol*>(interface);

  efi32::file_protocol* root = nullptr;
  status = volume->OpenVolume(volume, &root);
  if (status != efi32::success) return fail(u"cannot open the launcher's volume", status);

  efi32::file_protocol* file = nullptr;
  status = root->Open(root, &file, path, efi32::file_mode_read, 0);
  if (status != efi32::success) {
    begin();
    print(u"cannot open ");
    print(path);
    print(u" on the launcher's volume");
    // The returned status is dropped because `status` already holds it, and control must still
    // reach the root's Close.
    end_failed(status);
  } else {
    status = read_whole(file, out);
    // The contents are in pool memory by now, so they outlive the file handle. Close's own result
    // is ignored, keeping the status of the read.
    file->Close(file);
  }
  root->Close(root);
  return status;
}

}  // namespace launcher
